// A small schema of our own, built at run time, that holds every field kind the
// checker distinguishes, independent of the Spark Connect schema. Its messages
// are dynamic messages.
#ifndef TARNWICK_TESTS_WIRE_TEST_SCHEMA_H_
#define TARNWICK_TESTS_WIRE_TEST_SCHEMA_H_

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace tarnwick::wire_test {

// In .proto form:
//   message Node {                       // self-recursive, like Relation
//     string name = 1;
//     Node child = 2;
//     oneof kind { Node left = 3; Leaf leaf = 4; string label = 5; Empty empty
//     = 6; } optional string note = 7; repeated Node children = 8; int32 type =
//     9; map<string, Leaf> leaves = 10; map<string, string> tags = 11; bytes
//     data = 12; repeated int32 numbers = 13; repeated fixed32 fixeds = 14;
//     repeated double doubles = 15;
//     repeated string names = 16;
//     int64 big = 17;
//     bool flag = 18;
//     float ratio = 19;
//     double precise = 20;
//     sint32 zigzag = 21;
//     Color color = 22;
//     map<int32, Node> nodes = 23;
//     google.protobuf.Any extension = 999;
//   }
//   message Leaf { string text = 1; int64 value = 2; }
//   message Empty {}
//   enum Color { COLOR_UNSPECIFIED = 0; RED = 1; }
inline constexpr char kTestSchema[] = R"pb(
  name: "wiretest.proto"
  package: "wiretest"
  syntax: "proto3"
  dependency: "google/protobuf/any.proto"
  message_type {
    name: "Node"
    field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field {
      name: "child"
      number: 2
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".wiretest.Node"
    }
    field {
      name: "left"
      number: 3
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".wiretest.Node"
      oneof_index: 0
    }
    field {
      name: "leaf"
      number: 4
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".wiretest.Leaf"
      oneof_index: 0
    }
    field {
      name: "label"
      number: 5
      label: LABEL_OPTIONAL
      type: TYPE_STRING
      oneof_index: 0
    }
    field {
      name: "empty"
      number: 6
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".wiretest.Empty"
      oneof_index: 0
    }
    field {
      name: "note"
      number: 7
      label: LABEL_OPTIONAL
      type: TYPE_STRING
      oneof_index: 1
      proto3_optional: true
    }
    field {
      name: "children"
      number: 8
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".wiretest.Node"
    }
    field { name: "type" number: 9 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field {
      name: "leaves"
      number: 10
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".wiretest.Node.LeavesEntry"
    }
    field {
      name: "tags"
      number: 11
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".wiretest.Node.TagsEntry"
    }
    field { name: "data" number: 12 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "numbers" number: 13 label: LABEL_REPEATED type: TYPE_INT32 }
    field { name: "fixeds" number: 14 label: LABEL_REPEATED type: TYPE_FIXED32 }
    field { name: "doubles" number: 15 label: LABEL_REPEATED type: TYPE_DOUBLE }
    field { name: "names" number: 16 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "big" number: 17 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "flag" number: 18 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "ratio" number: 19 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "precise" number: 20 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "zigzag" number: 21 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field {
      name: "color"
      number: 22
      label: LABEL_OPTIONAL
      type: TYPE_ENUM
      type_name: ".wiretest.Color"
    }
    field {
      name: "nodes"
      number: 23
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".wiretest.Node.NodesEntry"
    }
    field {
      name: "extension"
      number: 999
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Any"
    }
    oneof_decl { name: "kind" }
    oneof_decl { name: "_note" }
    nested_type {
      name: "LeavesEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".wiretest.Leaf"
      }
      options { map_entry: true }
    }
    nested_type {
      name: "TagsEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    nested_type {
      name: "NodesEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".wiretest.Node"
      }
      options { map_entry: true }
    }
  }
  message_type {
    name: "Leaf"
    field { name: "text" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 }
  }
  message_type { name: "Empty" }
  enum_type {
    name: "Color"
    value { name: "COLOR_UNSPECIFIED" number: 0 }
    value { name: "RED" number: 1 }
  }
)pb";

// The schema's pool and message factory; built once and never destroyed,
// because the codec caches its rules by descriptor address.
struct TestSchema {
  google::protobuf::DescriptorPool pool{
      google::protobuf::DescriptorPool::generated_pool()};
  mutable google::protobuf::DynamicMessageFactory factory{&pool};
  const google::protobuf::Descriptor* node = nullptr;
  const google::protobuf::Descriptor* leaf = nullptr;
};

inline const TestSchema& Schema() {
  static const TestSchema* const schema = [] {
    // Make sure the pool underneath knows any.proto before our file imports it.
    (void)google::protobuf::Any::descriptor();
    auto* s = new TestSchema;
    google::protobuf::FileDescriptorProto file;
    if (!google::protobuf::TextFormat::ParseFromString(kTestSchema, &file) ||
        s->pool.BuildFile(file) == nullptr) {
      ADD_FAILURE() << "the test schema does not build";
      std::abort();
    }
    s->node = s->pool.FindMessageTypeByName("wiretest.Node");
    s->leaf = s->pool.FindMessageTypeByName("wiretest.Leaf");
    return s;
  }();
  return *schema;
}

inline const google::protobuf::Descriptor& NodeType() { return *Schema().node; }

inline std::unique_ptr<google::protobuf::Message> NewNode() {
  return std::unique_ptr<google::protobuf::Message>(
      Schema().factory.GetPrototype(Schema().node)->New());
}

}  // namespace tarnwick::wire_test

#endif  // TARNWICK_TESTS_WIRE_TEST_SCHEMA_H_
