// Every message of the three schemas, with every field set, survives serialisation and parsing
// unchanged, through both serialise paths.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fsevent_report_request_ios.pb.h"
#include "kernel.pb.h"
#include "schema/serialize_guard.h"
#include "transfer.pb.h"

namespace qv {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> all;
  for (const auto* file : {MsgHead::descriptor()->file(), TarGetFileList::descriptor()->file(),
                           MsgReportEventIOS::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) all.push_back(file->message_type(i));
  }
  return all;
}

// Fills every field with a value that differs from its default and from the other fields, so a
// swapped or dropped field shows. Repeated fields get two elements. Records nest (a device's sync
// names its creator device), so below a few levels only required fields are filled.
class Filler {
 public:
  void Fill(Message* msg, int depth = 0) {
    const Reflection* r = msg->GetReflection();
    const Descriptor* d = msg->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (depth >= 3 && !f->is_required()) continue;
      const int count = f->is_repeated() ? 2 : 1;
      for (int n = 0; n < count; ++n) SetOne(msg, r, f, depth);
    }
  }

 private:
  void SetOne(Message* msg, const Reflection* r, const FieldDescriptor* f, int depth) {
    const int v = ++counter_;
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        // Negative values take the ten-byte varint form.
        rep ? r->AddInt32(msg, f, -v) : r->SetInt32(msg, f, -v);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(msg, f, (int64_t{1} << 40) + v)
            : r->SetInt64(msg, f, (int64_t{1} << 40) + v);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // File names are bytes, not necessarily UTF-8; they must come back unchanged.
        std::string s = "/\xe9t\xff" + std::to_string(v);
        rep ? r->AddString(msg, f, s) : r->SetString(msg, f, s);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        const int value = e->value(e->value_count() - 1 - v % e->value_count())->number();
        rep ? r->AddEnumValue(msg, f, value) : r->SetEnumValue(msg, f, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth + 1);
        break;
      default:
        ADD_FAILURE() << "unexpected field type in " << f->full_name();
    }
  }

  int counter_ = 0;
};

class RoundTripTest : public ::testing::TestWithParam<const Descriptor*> {};

TEST_P(RoundTripTest, EveryFieldSurvivesBytesUnchanged) {
  google::protobuf::LogSilencer quiet;  // debug builds note the non-UTF-8 strings
  const Descriptor* d = GetParam();
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  std::unique_ptr<Message> msg(prototype->New());
  Filler().Fill(msg.get());
  ASSERT_TRUE(msg->IsInitialized()) << msg->InitializationErrorString();

  std::string bytes;
  ASSERT_TRUE(SerializeToStringChecked(*msg, &bytes));
  EXPECT_FALSE(bytes.empty());

  // The exact-size frame path gives the same bytes.
  std::string frame(msg->ByteSizeLong(), '\0');
  ASSERT_TRUE(SerializeToArrayChecked(*msg, frame.data(), frame.size()));
  EXPECT_EQ(frame, bytes);

  std::unique_ptr<Message> back(prototype->New());
  ASSERT_TRUE(back->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*msg, *back));
  EXPECT_EQ(back->SerializeAsString(), bytes);
  EXPECT_EQ(back->GetReflection()->GetUnknownFields(*back).field_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllSchemas, RoundTripTest, ::testing::ValuesIn(AllMessages()),
                         [](const ::testing::TestParamInfo<const Descriptor*>& info) {
                           return info.param->name();
                         });

}  // namespace
}  // namespace qv
