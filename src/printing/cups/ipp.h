// IPP messages (RFC 8010): the binary form of the requests we send to cupsd
// and of its responses. Internal to the module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace printing::ipp {

// Group delimiters.
inline constexpr uint8_t kOperationGroup = 0x01;
inline constexpr uint8_t kJobGroup = 0x02;
inline constexpr uint8_t kEndOfAttributes = 0x03;
inline constexpr uint8_t kPrinterGroup = 0x04;
inline constexpr uint8_t kSubscriptionGroup = 0x06;
inline constexpr uint8_t kEventNotificationGroup = 0x07;

// Value tags.
inline constexpr uint8_t kNoValue = 0x13;
inline constexpr uint8_t kInteger = 0x21;
inline constexpr uint8_t kBoolean = 0x22;
inline constexpr uint8_t kEnum = 0x23;
inline constexpr uint8_t kRange = 0x33;
inline constexpr uint8_t kBeginCollection = 0x34;
inline constexpr uint8_t kTextWithLanguage = 0x35;
inline constexpr uint8_t kNameWithLanguage = 0x36;
inline constexpr uint8_t kEndCollection = 0x37;
inline constexpr uint8_t kText = 0x41;
inline constexpr uint8_t kName = 0x42;
inline constexpr uint8_t kKeyword = 0x44;
inline constexpr uint8_t kURI = 0x45;
inline constexpr uint8_t kCharset = 0x47;
inline constexpr uint8_t kMimeMediaType = 0x49;
inline constexpr uint8_t kLanguage = 0x48;
inline constexpr uint8_t kMemberName = 0x4A;

// Operations.
inline constexpr uint16_t kPrintJob = 0x0002;
inline constexpr uint16_t kGetJobAttributes = 0x0009;
inline constexpr uint16_t kGetJobs = 0x000A;
inline constexpr uint16_t kGetPrinterAttributes = 0x000B;
inline constexpr uint16_t kCancelJob = 0x0008;
inline constexpr uint16_t kCreatePrinterSubscriptions = 0x0016;
inline constexpr uint16_t kRenewSubscription = 0x001A;
inline constexpr uint16_t kCancelSubscription = 0x001B;
inline constexpr uint16_t kGetNotifications = 0x001C;
inline constexpr uint16_t kCupsGetDefault = 0x4001;
inline constexpr uint16_t kCupsGetPrinters = 0x4002;

// Status codes the callers tell apart.
inline constexpr uint16_t kOk = 0x0000;
inline constexpr uint16_t kNotFound = 0x0406;

// Whether a response's status is one of success: the whole range
// 0x0000-0x00FF (RFC 8011), ok with ignored or conflicting attributes,
// ignored subscriptions, events complete and the rest.
inline bool IsSuccess(uint16_t status) { return status <= 0x00FF; }

// What Decode accepts at most, far above what cupsd answers. Measured on
// CUPS 2.4 with 40 printers (PPDs of the cups-filters and Ghostscript
// packages): a CUPS-Get-Printers asking for every attribute is 430 KiB with
// 5,110 attributes, 23,137 values and at most 78 values in one attribute;
// ours, asking for seven, 8 KiB with 282 attributes (about 14,000 printers
// fit the limit); our largest Get-Printer-Attributes 11 KiB with 48 values
// in one attribute. Collection members count as attributes, their values
// as values. A message at the limits decodes in about 40 MB.
inline constexpr size_t kMaxAttributes = 100'000;
inline constexpr size_t kMaxValuesPerAttribute = 10'000;
inline constexpr size_t kMaxValues = 500'000;

struct Attribute;

struct Value {
  uint8_t Tag = kNoValue;
  int32_t Int = 0;                 // integer, enum, boolean (0 or 1), a range's lower bound
  int32_t Upper = 0;               // a range's upper bound
  std::string Text;                // strings (without a language), and other types' octets
  std::vector<Attribute> Members;  // a collection's
};

struct Attribute {
  std::string Name;
  std::vector<Value> Values;  // at least one in a decoded message

  // The first value's number (0 when it has none), or its text.
  int32_t Int() const { return Values.empty() ? 0 : Values[0].Int; }
  const std::string& Text(size_t i = 0) const { return Values.at(i).Text; }
};

struct Group {
  uint8_t Tag = kOperationGroup;
  std::vector<Attribute> Attrs;

  // The attribute called `name`, or null.
  const Attribute* Find(std::string_view name) const;
};

// The attribute `name` among a collection's members, or null.
const Attribute* FindMember(const std::vector<Attribute>& members, std::string_view name);

struct Message {
  uint16_t Code = 0;  // the operation of a request, the status of a response
  uint32_t RequestID = 1;
  std::vector<Group> Groups;  // in order; one group per delimiter

  // The first attribute called `name` in a group tagged `group`, or null.
  const Attribute* Find(std::string_view name, uint8_t group) const;

  // Adds an attribute to the last group when it is tagged `group`, else to a
  // new group.
  Message& Add(uint8_t group, uint8_t tag, std::string name, int32_t value);
  Message& Add(uint8_t group, uint8_t tag, std::string name, std::string_view value);
  Message& Add(uint8_t group, uint8_t tag, std::string name,
               std::initializer_list<std::string_view> values);
  Message& AddBool(uint8_t group, std::string name, bool value);
};

// A request for `op` with the charset and language every request starts with.
Message Request(uint16_t op);

// The message's binary form. Collections are not written (no request of
// ours has one).
std::string Encode(const Message& m);

// Reads a message; what follows its attributes (a document) is ignored.
// Fails for a malformed message, one past the limits above (every
// attribute, collection members too, has at least one value), and at
// `deadline` (the error then carries ETIMEDOUT).
base::Result<Message> Decode(
    std::string_view data,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The registered name of a status code ("client-error-not-found"), or its
// number in hexadecimal.
std::string StatusName(uint16_t status);

}  // namespace printing::ipp
