#include "service/calls/upload_budget.h"

#include <algorithm>

namespace tarnwick::service {

bool UploadBudget::Share::TryCharge(size_t bytes) {
  // Written so that no sum can wrap around.
  if (bytes > budget_.limit_bytes_ - budget_.held_bytes_) return false;
  budget_.held_bytes_ += bytes;
  charged_bytes_ += bytes;
  return true;
}

void UploadBudget::Share::Release(size_t bytes) {
  bytes = std::min(bytes, charged_bytes_);
  charged_bytes_ -= bytes;
  budget_.held_bytes_ -= bytes;
}

}  // namespace tarnwick::service
