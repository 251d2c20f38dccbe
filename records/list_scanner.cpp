#include "records/list_scanner.h"

#include <cstdint>
#include <limits>

#include "records/number_text.h"
#include "records/records.h"
#include "records/unit_table.h"

namespace rec {
namespace detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool ends_token(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/' || c == ')'; }

// The scan state of one read statement. It lives only as long as the statement: a statement
// always begins on a new record, so nothing of it carries over to the next one.
class Scan {
 public:
  explicit Scan(Unit& u) : u_(u) {}

  // Reads the next record; false at end of file.
  bool next_record() {
    std::string_view record;
    switch (u_.reader.next(u_.fd, record)) {
      case RecordReader::Status::Record:
        record_ = record;
        pos_ = 0;
        value_seen_ = false;
        return true;
      case RecordReader::Status::EndOfFile:
        return false;
      case RecordReader::Status::ReadError:
        throw Stop(kReadErrorStop, u_.number, u_.path);
      case RecordReader::Status::NoMemory:
        throw Stop(kRecordTooLongStop, u_.number, u_.path);
    }
    return false;
  }

  ListValue next_value() {
    if (repeat_left_ > 0) {
      --repeat_left_;
      return repeated_;
    }
    for (;;) {
      while (pos_ < record_.size() && is_space(record_[pos_])) ++pos_;
      if (pos_ == record_.size()) {
        // A value never continues into the next record; blank and empty records pass by.
        if (!next_record()) return {ListValue::Kind::EndOfFile, {}, {}};
        continue;
      }
      char c = record_[pos_];
      if (c == ',') {
        ++pos_;
        // A comma closes the value before it; with no value before it (start of a record or
        // after another comma) it is itself a null value.
        if (value_seen_) {
          value_seen_ = false;
          continue;
        }
        return {ListValue::Kind::Null, {}, {}};
      }
      if (c == '/') {
        ++pos_;
        return {ListValue::Kind::Slash, {}, {}};
      }
      value_seen_ = true;
      return value_at_pos();
    }
  }

  [[noreturn]] void fail(int number) { throw Stop(number, u_.number, u_.path); }

 private:
  ListValue value_at_pos() {
    // A repeat count: digits directly followed by '*'.
    std::size_t j = pos_;
    while (j < record_.size() && record_[j] >= '0' && record_[j] <= '9') ++j;
    if (j > pos_ && j < record_.size() && record_[j] == '*') {
      std::int64_t count = 0;
      for (std::size_t k = pos_; k < j; ++k) {
        count = count * 10 + (record_[k] - '0');
        if (count > std::numeric_limits<std::int32_t>::max()) fail(kConversionStop);
      }
      if (count == 0) fail(kConversionStop);
      pos_ = j + 1;
      ListValue value;
      if (pos_ == record_.size() || is_space(record_[pos_]) || record_[pos_] == ',' ||
          record_[pos_] == '/') {
        value.kind = ListValue::Kind::Null;  // r* alone: r null values
      } else {
        value = single_value();
      }
      repeated_ = value;
      repeat_left_ = count - 1;
      return value;
    }
    return single_value();
  }

  std::string_view token_at_pos() {
    std::size_t start = pos_;
    while (pos_ < record_.size() && !ends_token(record_[pos_])) ++pos_;
    return record_.substr(start, pos_ - start);
  }

  void skip_spaces() {
    while (pos_ < record_.size() && is_space(record_[pos_])) ++pos_;
  }

  ListValue single_value() {
    char c = record_[pos_];
    if (c == '\'' || c == '"') fail(kConversionStop);  // a character string for a number
    ListValue value;
    value.kind = ListValue::Kind::Token;
    if (c != '(') {
      value.token = token_at_pos();
      if (value.token.empty()) fail(kSyntaxStop);  // a stray ')'
      return value;
    }
    // (a, b): both numbers within this record, separated by one comma.
    ++pos_;
    skip_spaces();
    value.token = token_at_pos();
    skip_spaces();
    if (value.token.empty() || pos_ == record_.size() || record_[pos_] != ',') fail(kSyntaxStop);
    ++pos_;
    skip_spaces();
    value.second = token_at_pos();
    skip_spaces();
    if (value.second.empty() || pos_ == record_.size() || record_[pos_] != ')') fail(kSyntaxStop);
    ++pos_;
    return value;
  }

  Unit& u_;
  std::string_view record_;
  std::size_t pos_ = 0;
  bool value_seen_ = false;  // a value since the record's start or the last comma
  std::int64_t repeat_left_ = 0;
  ListValue repeated_;
};

void store(Scan& scan, const ListValue& value, RealKind kind, void* target) {
  if (int stop = convert_real(value.token, kind, target); stop != 0) scan.fail(stop);
  if (!value.second.empty()) {
    // The second number of a pair is checked like the first and then dropped.
    double dropped_double;
    float dropped_single;
    void* sink = kind == RealKind::Double ? static_cast<void*>(&dropped_double)
                                          : static_cast<void*>(&dropped_single);
    if (int stop = convert_real(value.second, kind, sink); stop != 0) scan.fail(stop);
  }
}

// One statement over `count` items; `item(i)` gives the kind and the target of item i.
template <class ItemAt>
ReadResult statement(int unit, std::size_t count, ItemAt item, OnEof on_eof) {
  Unit& u = connected_or_stop(unit);
  Scan scan(u);
  bool ended = !scan.next_record();
  for (std::size_t i = 0; i < count && !ended; ++i) {
    ListValue value = scan.next_value();
    switch (value.kind) {
      case ListValue::Kind::Token: {
        auto [kind, target] = item(i);
        store(scan, value, kind, target);
        break;
      }
      case ListValue::Kind::Null:
        break;
      case ListValue::Kind::Slash:
        return ReadResult::Done;
      case ListValue::Kind::EndOfFile:
        ended = true;
        break;
    }
  }
  if (!ended) return ReadResult::Done;
  if (on_eof == OnEof::Return) return ReadResult::EndOfFile;
  throw Stop(kEndOfFileStop, u.number, u.path);
}

struct ItemTarget {
  RealKind kind;
  void* target;
};

}  // namespace
}  // namespace detail

ReadResult read_list(int unit, std::span<const ReadItem> items, OnEof on_eof) {
  return detail::statement(
      unit, items.size(),
      [items](std::size_t i) {
        const ReadItem& it = items[i];
        return detail::ItemTarget{it.kind == ReadItem::Kind::Double ? detail::RealKind::Double
                                                                    : detail::RealKind::Single,
                                  it.target};
      },
      on_eof);
}

ReadResult read_list(int unit, std::initializer_list<ReadItem> items, OnEof on_eof) {
  return read_list(unit, std::span<const ReadItem>(items.begin(), items.size()), on_eof);
}

ReadResult read_doubles(int unit, double* first, std::size_t count, OnEof on_eof) {
  return detail::statement(
      unit, count,
      [first](std::size_t i) {
        return detail::ItemTarget{detail::RealKind::Double, static_cast<void*>(first + i)};
      },
      on_eof);
}

}  // namespace rec
