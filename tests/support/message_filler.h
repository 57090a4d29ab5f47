// Fills any protobuf message with random values through reflection, for
// round-trip and differential tests over whole schemas.
#ifndef TARNWICK_TESTS_SUPPORT_MESSAGE_FILLER_H_
#define TARNWICK_TESTS_SUPPORT_MESSAGE_FILLER_H_

#include <google/protobuf/message.h>

#include <random>

namespace tarnwick::test_support {

// FillAllFields() // Sets every field of `message` to a random value drawn from
// `rng`:
// - plain scalars, texts and bytes get a random value, often an edge one (0,
// -1, the extremes,
//   an empty text); optional fields are always set, sometimes to their default;
// - texts are valid UTF-8 with one- to four-byte characters; bytes are
// arbitrary octets;
// - enumerations take a named or an unnamed number;
// - of each oneof, one member chosen at random is set;
// - repeated fields and maps get 1 to 3 elements, map keys are distinct;
// - message fields (also Any, choice members, list elements and map values) are
// set and filled
//   recursively with one less depth while `max_depth` > 0; at depth 0 they are
//   set but empty.
// Floating-point values are never NaN, so a filled message compares equal to
// itself. The same seed gives the same message on the same standard library.
// `message` is cleared first.
void FillAllFields(google::protobuf::Message& message, std::mt19937_64& rng,
                   int max_depth);

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_MESSAGE_FILLER_H_
