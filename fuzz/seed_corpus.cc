// Writes a seed corpus for the wire fuzzer into the directory given: for
// every request and reply type, a few messages with every field set.
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "fuzz/message_types.h"
#include "support/message_filler.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const auto& prototypes = tarnwick::fuzz::MessagePrototypes();
  std::mt19937_64 rng(20261216);
  int written = 0;
  for (size_t index = 0; index < prototypes.size(); ++index) {
    for (int depth : {0, 1, 3}) {
      std::unique_ptr<google::protobuf::Message> message(
          prototypes[index]->New());
      tarnwick::test_support::FillAllFields(*message, rng, depth);
      std::string bytes(1, static_cast<char>(index));
      bytes += message->SerializeAsString();
      std::ofstream out(std::string(argv[1]) + "/seed-" +
                            std::to_string(index) + "-" + std::to_string(depth),
                        std::ios::binary);
      out << bytes;
      ++written;
    }
  }
  std::printf("%d seeds written\n", written);
  return 0;
}
