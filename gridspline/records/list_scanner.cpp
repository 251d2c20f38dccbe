#include <gridspline/records/detail/list_scanner.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include <gridspline/records/detail/number_text.h>
#include <gridspline/records/detail/plain_record.h>
#include <gridspline/records/records.h>
#include <gridspline/records/detail/run_stop.h>
#include <gridspline/records/detail/unit_table.h>

namespace gridspline::rec {

namespace detail {

// Named (not anonymous) so that stop listings can show the scanner's routines.
namespace scan {

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t token_end(std::string_view r, std::size_t i) noexcept {
  while (i < r.size() && !ends_token(r[i])) ++i;
  return i;
}

// The number syntax's fast path into an item of kind `kind`: the end of the value's token, or
// nullptr when the full rule must read it.
[[gnu::always_inline]] inline const char* store_plain(const char* p, const char* end,
                                                      ReadItem::Kind kind, void* target) {
  return kind == ReadItem::Kind::Double
             ? read_plain_number(p, end, *static_cast<double*>(target))
             : read_plain_number(p, end, *static_cast<float*>(target));
}

// A dry run found the end of the bytes read so far before it could settle the record.
struct NeedMore {};

// The items of a statement with every value sent to a scratch cell: a dry run over the
// beginning of a long record raises the stops the real run would, and stores nothing.
template <class Items>
class ScratchItems {
 public:
  static constexpr bool kDry = true;
  explicit ScratchItems(const Items& items) : items_(items) {}
  std::size_t size() const noexcept { return items_.size(); }
  ReadItem::Kind kind(std::size_t k) const noexcept { return items_.kind(k); }
  void* target(std::size_t) const noexcept { return &scratch_; }

 private:
  const Items& items_;
  mutable double scratch_ = 0.0;  // large enough for either kind
};

template <class Items>
class Statement;

// Judges a record that has outgrown the buffer from its beginning, for a statement at item k
// (a statement moves to a new record only between values, so k is all it carries over).
template <class Items>
class RecordCheck final : public PartialCheck {
 public:
  RecordCheck(Unit& unit, const Items& items, std::size_t k) : unit_(unit), items_(items), k_(k) {}
  void inspect(std::string_view partial) const override {
    // A comment is passed over whatever it holds.
    if (is_comment(unit_, partial)) return;
    // A CR may still be followed by the record's LF.
    if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
    const ScratchItems<Items> scratch(items_);
    try {
      Statement<ScratchItems<Items>>(unit_, scratch).run_dry(partial, k_);
    } catch (const NeedMore&) {
    }
  }

 private:
  Unit& unit_;
  const Items& items_;
  std::size_t k_;
};

template <class Items>
class Statement {
 public:
  Statement(Unit& unit, const Items& items) : unit_(unit), items_(items) {}

  ReadResult run() {
    // Every statement begins on a new record.
    if (!advance(0)) return ReadResult::EndOfFile;
    return run_from_record();
  }

  // A dry run (scratch items only) over `partial`, the beginning of the record item k starts
  // in: raises every stop those bytes settle, throws NeedMore where they end first.
  void run_dry(std::string_view partial, std::size_t k) {
    record_ = partial;
    record_start_ = true;
    for (; k < items_.size(); ++k) {
      if (next_value(k) == Next::Slash) return;
    }
  }

  // The statement with its first record already read.
  ReadResult run_from(std::string_view record) {
    record_ = record;
    return run_from_record();
  }

  // After the statement: whether its last record holds values it did not take (more of a
  // repeat count, or any text before a slash or the end but blanks and commas).
  bool left_values() const noexcept {
    if (repeat_left_ > 0 && !repeat_null_) return true;
    for (std::size_t i = pos_; i < record_.size(); ++i) {
      const char c = record_[i];
      if (c == '/') return false;
      if (!is_blank(c) && c != ',') return true;
    }
    return false;
  }

 private:
  ReadResult run_from_record() {
    record_start_ = true;
    const std::size_t n = items_.size();
    for (std::size_t k = 0; k < n; ++k) {
      switch (next_value(k)) {
        case Next::Stored:
        case Next::Null:
          break;
        case Next::Slash:
          return ReadResult::Done;
        case Next::EndOfFile:
          return ReadResult::EndOfFile;
      }
    }
    return ReadResult::Done;
  }

  enum class Next { Stored, Null, Slash, EndOfFile };

  [[noreturn]] void stop(int number) { stop_with(number, unit_.number, unit_.path); }

  static constexpr bool dry() noexcept {
    if constexpr (requires { Items::kDry; }) {
      return Items::kDry;
    } else {
      return false;
    }
  }

  // The next record, for item k; false at end of file. A dry run has no next record.
  bool advance(std::size_t k) {
    if constexpr (dry()) {
      (void)k;
      throw NeedMore{};
    } else {
      return next_record(unit_, record_, [&] { return RecordCheck<Items>(unit_, items_, k); });
    }
  }

  Next next_value(std::size_t k) {
    if (repeat_left_ > 0) {
      --repeat_left_;
      if (repeat_null_) return Next::Null;
      store_value(repeat_at_, k);
      return Next::Stored;
    }
    for (;;) {
      while (pos_ < record_.size() && is_blank(record_[pos_])) ++pos_;
      if (pos_ == record_.size()) {
        if (!advance(k)) return Next::EndOfFile;
        pos_ = 0;
        record_start_ = true;
        comma_seen_ = false;
        continue;
      }
      const char c = record_[pos_];
      if (c == ',') {
        ++pos_;
        const bool null = record_start_ || comma_seen_;
        record_start_ = false;
        comma_seen_ = true;
        if (null) return Next::Null;
        continue;
      }
      if (c == '/') return Next::Slash;
      record_start_ = false;
      comma_seen_ = false;
      if (store_plain_number(k)) return Next::Stored;
      if (is_digit(c) && start_repeat()) {
        --repeat_left_;
        if (repeat_null_) return Next::Null;
        pos_ = store_value(repeat_at_, k);
        return Next::Stored;
      }
      pos_ = store_value(pos_, k);
      return Next::Stored;
    }
  }

  // At a digit: r*value or r*. Returns false for a plain value.
  bool start_repeat() {
    std::size_t j = pos_;
    std::uint64_t count = 0;
    while (j < record_.size() && is_digit(record_[j])) {
      if (count <= std::numeric_limits<std::int32_t>::max()) {
        count = count * 10 + static_cast<std::uint64_t>(record_[j] - '0');
      }
      ++j;
    }
    if (j == record_.size() || record_[j] != '*') return false;
    // A repeat count is a positive 32-bit integer; 0* and larger counts have no meaning.
    if (count == 0 ||
        count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      stop(kConversionStop);
    }
    repeat_left_ = static_cast<std::int64_t>(count);
    repeat_at_ = j + 1;
    const bool ends = repeat_at_ == record_.size() || is_blank(record_[repeat_at_]) ||
                      record_[repeat_at_] == ',' || record_[repeat_at_] == '/';
    repeat_null_ = ends;
    // After r* the comma that follows is a separator, not one more null.
    pos_ = repeat_at_;
    return true;
  }

  // The common case, in one pass: the number syntax's fast path. What it declines (another
  // spelling, a repeat count, a truth value, a malformed token) is left to the full rules.
  bool store_plain_number(std::size_t k) {
    const char* stop = store_plain(record_.data() + pos_, record_.data() + record_.size(),
                                   items_.kind(k), items_.target(k));
    if (stop == nullptr) return false;
    pos_ = static_cast<std::size_t>(stop - record_.data());
    return true;
  }

  // `cut`: a dry run's token that reaches the end of the bytes read, so more may follow.
  void store_number(std::string_view token, std::size_t k, bool cut = false) {
    NumberResult r;
    if (items_.kind(k) == ReadItem::Kind::Double) {
      r = parse_double(token, *static_cast<double*>(items_.target(k)));
    } else {
      r = parse_single(token, *static_cast<float*>(items_.target(k)));
    }
    if (r.status == NumberStatus::Ok) return;
    // The character scan rejects at the first bad character, whatever follows it; every other
    // verdict on a cut token (a trailing sign, a value out of range) may change with more text.
    if (cut && !(r.status == NumberStatus::Syntax && r.bad_at < token.size())) throw NeedMore{};
    if (r.status == NumberStatus::Syntax) {
      // A '*' inside an unsigned number is a repeat count that is not an integer (1.5*2);
      // after a sign it is just a character a number cannot hold (-3*1.0).
      const bool count_like = r.bad_at > 0 && r.bad_at < token.size() && token[r.bad_at] == '*' &&
                              (is_digit(token[0]) || token[0] == '.');
      stop(count_like ? kConversionStop : kSyntaxStop);
    }
    stop(kConversionStop);
  }

  void store_truth(double v, std::size_t k) {
    if (items_.kind(k) == ReadItem::Kind::Double) {
      *static_cast<double*>(items_.target(k)) = v;
    } else {
      *static_cast<float*>(items_.target(k)) = static_cast<float>(v);
    }
  }

  // Parses the value starting at `at` into item k; returns the position after it.
  std::size_t store_value(std::size_t at, std::size_t k) {
    const std::string_view r = record_;
    const char c = r[at];
    if (c == '\'' || c == '"') stop(kConversionStop);
    if (c == '(') return store_pair(at, k);
    const char next = at + 1 < r.size() ? r[at + 1] : '\0';
    const char letter = c == '.' ? next : c;
    if (letter == 'T' || letter == 't' || letter == 'F' || letter == 'f') {
      const std::size_t end = token_end(r, at);
      // The rest of a truth value (.TRUE., True) may be any visible character.
      for (std::size_t i = at; i < end; ++i) {
        const unsigned char u = static_cast<unsigned char>(r[i]);
        if (u <= 0x20 || u >= 0x7F) stop(kSyntaxStop);
      }
      store_truth(letter == 'T' || letter == 't' ? -1.0 : 0.0, k);
      return end;
    }
    const std::size_t end = token_end(r, at);
    store_number(r.substr(at, end - at), k, dry() && end == r.size());
    return end;
  }

  // (a, b): a is the value, b is read and dropped. The pair stays within one record.
  std::size_t store_pair(std::size_t at, std::size_t k) {
    const std::string_view r = record_;
    // A dry run judges a pair only once its closing parenthesis has been read.
    if (dry() && r.find(')', at) == std::string_view::npos) throw NeedMore{};
    std::size_t i = at + 1;
    auto skip = [&] {
      while (i < r.size() && is_blank(r[i])) ++i;
    };
    auto number = [&](std::size_t item, bool keep) {
      skip();
      const std::size_t end = token_end(r, i);
      if (end == i) stop(kSyntaxStop);
      if (keep) {
        store_number(r.substr(i, end - i), item);
      } else {
        double dropped_d = 0.0;
        float dropped_s = 0.0f;
        NumberResult res = items_.kind(item) == ReadItem::Kind::Double
                               ? parse_double(r.substr(i, end - i), dropped_d)
                               : parse_single(r.substr(i, end - i), dropped_s);
        if (res.status == NumberStatus::Syntax) stop(kSyntaxStop);
        if (res.status == NumberStatus::Conversion) stop(kConversionStop);
      }
      i = end;
      skip();
    };
    number(k, true);
    if (i == r.size() || r[i] != ',') stop(kSyntaxStop);
    ++i;
    number(k, false);
    if (i == r.size() || r[i] != ')') stop(kSyntaxStop);
    ++i;
    if (i < r.size() && !is_blank(r[i]) && r[i] != ',' && r[i] != '/') stop(kSyntaxStop);
    return i;
  }

  Unit& unit_;
  const Items& items_;
  std::string_view record_;
  std::size_t pos_ = 0;
  bool record_start_ = true;  // nothing but blanks yet in this record
  bool comma_seen_ = false;   // a comma since the last value
  std::int64_t repeat_left_ = 0;
  bool repeat_null_ = false;
  std::size_t repeat_at_ = 0;  // where the repeated value's text starts
};

// The items of a statement, seen one at a time.
class ListItems {
 public:
  explicit ListItems(std::span<const ReadItem> items) : items_(items) {}
  std::size_t size() const noexcept { return items_.size(); }
  ReadItem::Kind kind(std::size_t k) const noexcept { return items_[k].kind; }
  void* target(std::size_t k) const noexcept { return items_[k].target; }

 private:
  std::span<const ReadItem> items_;
};

class DoubleSection {
 public:
  DoubleSection(double* first, std::size_t count) : first_(first), count_(count) {}
  std::size_t size() const noexcept { return count_; }
  ReadItem::Kind kind(std::size_t) const noexcept { return ReadItem::Kind::Double; }
  void* target(std::size_t k) const noexcept { return first_ + k; }

 private:
  double* first_;
  std::size_t count_;
};

// One value from a record that begins with it (after blanks), by the number syntax's fast
// path: the statement of one item, which is how the grid and query files are read, is done at
// once. Returns the end of the value, nullptr when the general statement must read it.
[[gnu::always_inline]] inline const char* single_plain_value(std::string_view record,
                                                             ReadItem::Kind kind, void* target) {
  const char* p = record.data();
  const char* end = p + record.size();
  while (p < end && is_blank(*p)) ++p;
  return p < end ? store_plain(p, end, kind, target) : nullptr;
}

// Under whole_records: notes record `number` when the statement that ended on it at `rest`
// (the rest of the record) left anything but blanks and commas before a slash.
inline void note_rest(Unit& u, std::string_view rest, long long number) noexcept {
  if (u.crowded != 0) return;
  for (const char c : rest) {
    if (c == '/') return;
    if (!is_blank(c) && c != ',') {
      u.crowded = number;
      return;
    }
  }
}

// The few values of a statement (a query's two coordinates, an observation's three numbers)
// from a record that begins with all of them as plain numbers, each separated from the next by
// blanks or by one comma with blanks around it; what follows the last one is never looked at,
// as in the general statement. Nothing is stored unless every value is read this way.
inline constexpr std::size_t kFewValues = 4;

template <class Items>
[[gnu::always_inline]] inline bool few_plain_values(std::string_view record, const Items& items) {
  const std::size_t n = items.size();
  if (n > kFewValues) return false;
  double doubles[kFewValues];
  float singles[kFewValues];
  const char* p = record.data();
  const char* const end = p + record.size();
  for (std::size_t k = 0; k < n; ++k) {
    while (p < end && is_blank(*p)) ++p;
    if (k > 0 && p < end && *p == ',') {
      ++p;
      while (p < end && is_blank(*p)) ++p;
    }
    // The record's end (the next value is on a later record), a second comma (a null), a slash
    // or any other opening is the general statement's.
    if (p == end) return false;
    const char* const after = items.kind(k) == ReadItem::Kind::Double
                                  ? read_plain_number(p, end, doubles[k])
                                  : read_plain_number(p, end, singles[k]);
    if (after == nullptr) return false;
    p = after;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (items.kind(k) == ReadItem::Kind::Double) {
      *static_cast<double*>(items.target(k)) = doubles[k];
    } else {
      *static_cast<float*>(items.target(k)) = singles[k];
    }
  }
  return true;
}

// The general statement: any number of items, every value form. Kept out of line so that the
// one-value fast path below stays a small function with no stack frame to speak of.
template <class Items>
[[gnu::noinline]] ReadResult general_statement(Unit& u, const Items& items, OnEof on_eof,
                                               const std::string_view* first_record) {
  Statement<Items> statement(u, items);
  ReadResult result = first_record != nullptr ? statement.run_from(*first_record) : statement.run();
  if (result == ReadResult::EndOfFile && on_eof == OnEof::Stop) {
    stop_with(kEndOfFileStop, u.number, u.path);
  }
  if (result == ReadResult::Done && u.whole_records && u.crowded == 0 &&
      statement.left_values()) {
    u.crowded = u.records;
  }
  return result;
}

template <class Items>
[[gnu::always_inline]] inline ReadResult read_statement(Unit* units, SystemCalls* calls,
                                                        int unit, const Items& items,
                                                        OnEof on_eof) {
  Unit& u = unit_for_io(units, calls, unit);
  if (items.size() <= kFewValues) {
    // Grid, query and observation files hold one to three plain numbers per record, one record
    // per statement: that case is done here at once, everything else by the general statement.
    std::string_view record;
    if (!next_record(u, record, [&] { return RecordCheck<Items>(u, items, 0); })) {
      if (on_eof == OnEof::Stop) stop_with(kEndOfFileStop, u.number, u.path);
      return ReadResult::EndOfFile;
    }
    if (items.size() == 1) {
      const char* const end = single_plain_value(record, items.kind(0), items.target(0));
      if (end != nullptr) {
        if (u.whole_records) {
          note_rest(u, record.substr(static_cast<std::size_t>(end - record.data())), u.records);
        }
        return ReadResult::Done;
      }
    } else if (!u.whole_records && few_plain_values(record, items)) {
      return ReadResult::Done;
    }
    return general_statement(u, items, on_eof, &record);
  }
  return general_statement(u, items, on_eof, nullptr);
}

// One-double statements for first[0 .. count), in turn. The records read ahead are taken
// straight from the reader's buffer for as long as each is a plain one-value record, first by
// the vector reading of plain_record, then by the one-value statement's own fast path (which
// takes blanks around the number, an exponent, and the rest of the record ignored); at the
// first record of any other form, or when the buffered bytes run out, one statement is read the
// general way, which refills the buffer, and the loop goes on from there.
inline std::size_t read_each(Unit* units, SystemCalls* calls, int unit, double* first,
                             std::size_t count, OnEof on_eof) {
  Unit& u = unit_for_io(units, calls, unit);
  std::size_t k = 0;
  while (k < count) {
    // Every value taken from the buffer below is one record.
    const std::size_t first_taken = k;
    const std::string_view ahead = u.reader.unread();
    const char* const lowest = u.reader.buffer_start();
    const char* p = ahead.data();
    const char* const end = p + ahead.size();
    while (k < count && p != end) {
      // The vector reading needs 16 readable bytes before p.
      if (p - lowest >= 16) {
        k += read_plain_records(p, end, first + k, count - k);
        if (k == count) break;
      }
      const void* const lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (lf == nullptr) break;
      const char* const record_end = static_cast<const char*>(lf);
      std::string_view record(p, static_cast<std::size_t>(record_end - p));
      if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
      const char* const value_end = single_plain_value(record, ReadItem::Kind::Double, first + k);
      if (value_end == nullptr) break;
      if (u.whole_records) {
        const char* const rest_end = record.data() + record.size();  // before any CR
        note_rest(u, std::string_view(value_end, static_cast<std::size_t>(rest_end - value_end)),
                  u.records + static_cast<long long>(k - first_taken) + 1);
      }
      p = record_end + 1;
      ++k;
    }
    u.records += static_cast<long long>(k - first_taken);
    u.reader.consume(static_cast<std::size_t>(p - ahead.data()));
    if (k == count) break;
    if (read_statement(units, calls, unit, DoubleSection(first + k, 1), on_eof) ==
        ReadResult::EndOfFile) {
      break;
    }
    ++k;
  }
  return k;
}

}  // namespace scan

}  // namespace detail

ReadResult UnitTable::read_list(int unit, std::span<const ReadItem> items, OnEof on_eof) {
  return detail::scan::read_statement(units_, calls_, unit, detail::scan::ListItems(items),
                                      on_eof);
}

ReadResult UnitTable::read_list(int unit, std::initializer_list<ReadItem> items, OnEof on_eof) {
  const std::span<const ReadItem> list(items.begin(), items.size());
  return detail::scan::read_statement(units_, calls_, unit, detail::scan::ListItems(list),
                                      on_eof);
}

ReadResult UnitTable::read_doubles(int unit, double* first, std::size_t count, OnEof on_eof) {
  return detail::scan::read_statement(units_, calls_, unit,
                                      detail::scan::DoubleSection(first, count),
                                      on_eof);
}

std::size_t UnitTable::read_list_each(int unit, double* first, std::size_t count,
                                      OnEof on_eof) {
  return detail::scan::read_each(units_, calls_, unit, first, count, on_eof);
}

// The grid loader reads hundreds of thousands of one-value statements through these: each is
// its own copy of the statement on the default table's units, not a call of the member.
ReadResult read_list(int unit, std::span<const ReadItem> items, OnEof on_eof) {
  return detail::scan::read_statement(detail::g_default_units, nullptr, unit,
                                      detail::scan::ListItems(items), on_eof);
}

ReadResult read_list(int unit, std::initializer_list<ReadItem> items, OnEof on_eof) {
  const std::span<const ReadItem> list(items.begin(), items.size());
  return detail::scan::read_statement(detail::g_default_units, nullptr, unit,
                                      detail::scan::ListItems(list), on_eof);
}

ReadResult read_doubles(int unit, double* first, std::size_t count, OnEof on_eof) {
  return detail::scan::read_statement(detail::g_default_units, nullptr, unit,
                                      detail::scan::DoubleSection(first, count), on_eof);
}

std::size_t read_list_each(int unit, double* first, std::size_t count, OnEof on_eof) {
  return detail::scan::read_each(detail::g_default_units, nullptr, unit, first, count, on_eof);
}

}  // namespace gridspline::rec
