#ifndef TARNWICK_FUZZ_MESSAGE_TYPES_H_
#define TARNWICK_FUZZ_MESSAGE_TYPES_H_

#include <google/protobuf/message.h>

#include <vector>

#include "spark/connect/base.pb.h"

namespace tarnwick::fuzz {

// Returns the default instance of every request and reply type of the
// service, in a fixed order: the first input byte of a fuzz case picks one.
inline const std::vector<const google::protobuf::Message*>&
MessagePrototypes() {
  using namespace spark::connect;  // NOLINT: a list of the service's types
  static const auto* prototypes =
      new std::vector<const google::protobuf::Message*>{
          &ExecutePlanRequest::default_instance(),
          &ExecutePlanResponse::default_instance(),
          &AnalyzePlanRequest::default_instance(),
          &AnalyzePlanResponse::default_instance(),
          &ConfigRequest::default_instance(),
          &ConfigResponse::default_instance(),
          &AddArtifactsRequest::default_instance(),
          &AddArtifactsResponse::default_instance(),
          &ArtifactStatusesRequest::default_instance(),
          &ArtifactStatusesResponse::default_instance(),
          &InterruptRequest::default_instance(),
          &InterruptResponse::default_instance(),
          &ReattachExecuteRequest::default_instance(),
          &ReleaseExecuteRequest::default_instance(),
          &ReleaseExecuteResponse::default_instance(),
          &ReleaseSessionRequest::default_instance(),
          &ReleaseSessionResponse::default_instance(),
          &FetchErrorDetailsRequest::default_instance(),
          &FetchErrorDetailsResponse::default_instance(),
      };
  return *prototypes;
}

}  // namespace tarnwick::fuzz

#endif  // TARNWICK_FUZZ_MESSAGE_TYPES_H_
