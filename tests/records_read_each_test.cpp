// Many one-value statements in one call (read_list_each, how grid files are loaded) against the
// same statements made one at a time (read_list): the same values to the bit, the same stop from
// the same statement, and the file left at the same record for whatever is read next. The files
// put each record form among plain ones, so that it is met by the vector reading of plain
// records, by the one-value fast path and by the general statement, at every position relative
// to the reader's chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

constexpr double kUnset = -7777.0;  // every value starts here

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// What reading `count` one-value statements did, and the two values the next statement (of two
// items) read after them, which shows where the file was left.
struct Outcome {
  std::vector<double> values;
  std::size_t done = 0;
  int stop = 0;
  double next[2] = {kUnset, kUnset};
  bool next_read = false;

  bool operator==(const Outcome& o) const {
    return same_bits(values, o.values) && done == o.done && stop == o.stop &&
           next_read == o.next_read && std::memcmp(next, o.next, sizeof next) == 0;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "done " << o.done << ", stop " << o.stop << ", next " << o.next[0] << " " << o.next[1];
  return os;
}

// `chunks`: how the statements are grouped into calls; 0 is one statement by read_list, n > 0
// one read_list_each of n. The last group repeats until `count` statements are made.
Outcome read(rec::UnitTable& units, const std::string& path, std::size_t count,
             const std::vector<std::size_t>& chunks, rec::OnEof on_eof) {
  Outcome o;
  o.values.assign(count, kUnset);
  units.open(1, path, "OLD");
  try {
    std::size_t c = 0;
    bool at_eof = false;
    while (o.done < count && !at_eof) {
      const std::size_t group = chunks[c < chunks.size() - 1 ? c++ : c];
      if (group == 0) {
        at_eof = units.read_list(1, {o.values[o.done]}, on_eof) == rec::ReadResult::EndOfFile;
        if (!at_eof) ++o.done;
      } else {
        const std::size_t n = std::min(group, count - o.done);
        const std::size_t got = units.read_list_each(1, o.values.data() + o.done, n, on_eof);
        o.done += got;
        at_eof = got < n;
      }
    }
    if (!at_eof) {
      o.next_read =
          units.read_list(1, {o.next[0], o.next[1]}, rec::OnEof::Return) == rec::ReadResult::Done;
    }
  } catch (const rec::Stop& s) {
    o.stop = s.number();
    o.done = 0;  // a call that stops returns no count; the values show what was stored
  }
  units.close(1);
  return o;
}

Outcome one_at_a_time(rec::UnitTable& units, const std::string& path, std::size_t count,
                      rec::OnEof on_eof) {
  return read(units, path, count, {0}, on_eof);
}

// Record texts (no line end) of every kind a one-value statement meets.
const std::vector<std::string>& forms() {
  static const std::vector<std::string> all = {
      // Plain: the vector reading takes these.
      "4.676612", "-4.5", "-0.0", "0", "-0", "007.50", ".5", "-.5", "5.", "-5.", "0.000",
      "123456789012345", "1234567890123456", "-1234567.89012345", "0.000000000000001",
      "999999999999999.", "9007199254740991", "9.007199254740993",
      // Sixteen digits beyond 2^53, seventeen characters: declined there, read by from_chars.
      "9999999999999999", "9007199254740993", "12345678901234567", "-1234567890123456",
      // ... where rounding the mantissa to double first would round twice.
      "91399620.84340797", "-986.5452293525111",
      // The one-value fast path: blanks, exponents, what follows a value.
      "  4.5", "\t-4.5", "4.5  ", "4.5\t", "1.5e3", "-1.5E-3", "2e0", "4.5,7", "4.5 junk",
      "4.5/", "4.5 , 9",
      // The general statement: other spellings, nulls, repeats, truth values, pairs.
      "1.5d0", "1.5q-1", "+1.5", "5-3", "2*3.5", "3*", "T", ".false.", ",", ",7.5", "/",
      "(1.5,2.5)", "", "   ", "\t",
  };
  return all;
}

// Forms that end the reading: each is a stop, or the end of file.
const std::vector<std::string>& ending_forms() {
  static const std::vector<std::string> all = {
      "1.2.3", "-", ".", "-.", "--5", "1.5x", "1.5\r", "4.5\r\r", "x", "inf", "\x1a",
      std::string("1.5\0", 4),
  };
  return all;
}

std::string plain(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> digits(1, 16);
  std::uniform_int_distribution<int> dig(0, 9);
  const int n = digits(rng);
  std::string s;
  if (rng() % 4 == 0) s += '-';
  const int point = static_cast<int>(rng() % static_cast<unsigned>(n + 2)) - 1;  // -1: none
  for (int i = 0; i < n; ++i) {
    if (i == point) s += '.';
    s += static_cast<char>('0' + dig(rng));
  }
  if (point == n) s += '.';
  return s;
}

std::string file_of(const std::vector<std::string>& records, bool crlf) {
  std::string text;
  for (const std::string& r : records) text += r + (crlf ? "\r\n" : "\n");
  return text;
}

TEST(ReadEach, EveryRecordFormAmongPlainRecords) {
  ScratchDir dir;
  std::mt19937_64 rng(20261221);
  std::vector<std::string> all = forms();
  all.insert(all.end(), ending_forms().begin(), ending_forms().end());
  for (const std::string& form : all) {
    for (const std::size_t before : {0, 3, 40}) {
      for (const bool crlf : {false, true}) {
        std::vector<std::string> records;
        for (std::size_t i = 0; i < before; ++i) records.push_back(plain(rng));
        records.push_back(form);
        for (int i = 0; i < 40; ++i) records.push_back(plain(rng));
        write_file(dir.file("in.dat"), file_of(records, crlf));
        SCOPED_TRACE("form \"" + form + "\" after " + std::to_string(before) +
                     (crlf ? " CR LF" : " LF"));
        const std::size_t count = before + 20;
        for (const rec::OnEof on_eof : {rec::OnEof::Return, rec::OnEof::Stop}) {
          const Outcome want = one_at_a_time(rec::default_units(), "in.dat", count, on_eof);
          EXPECT_EQ(read(rec::default_units(), "in.dat", count, {count}, on_eof), want);
          EXPECT_EQ(read(rec::default_units(), "in.dat", count, {before + 1, 0, 5}, on_eof),
                    want);
        }
      }
    }
  }
}

TEST(ReadEach, ToTheEndOfTheFile) {
  // More statements than the file holds values for: with OnEof::Return the call says how many
  // were made; with OnEof::Stop it is the end-of-file stop, from the same statement.
  ScratchDir dir;
  for (const char* text : {"1.5\n2.5\n", "1.5\n2.5", "1.5\r\n2.5\r\n\n  \n", "1.5\n\x1a\n2.5\n",
                           ""}) {
    write_file(dir.file("in.dat"), text);
    for (const rec::OnEof on_eof : {rec::OnEof::Return, rec::OnEof::Stop}) {
      const Outcome want = one_at_a_time(rec::default_units(), "in.dat", 5, on_eof);
      EXPECT_EQ(read(rec::default_units(), "in.dat", 5, {5}, on_eof), want) << text;
      if (on_eof == rec::OnEof::Stop) {
        EXPECT_EQ(want.stop, rec::kEndOfFileStop);
      }
    }
  }
}

TEST(ReadEach, RandomFilesAcrossChunkEnds) {
  // Mostly plain records with the other forms among them, and now and then a blank record long
  // enough to move the chunk ends around and to make the reader's buffer grow; read in groups
  // of random sizes mixed with single statements, through the default table and a private one.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ScratchDir dir;
  rec::UnitTable own;
  for (int file = 0; file < 6; ++file) {
    std::vector<std::string> records;
    for (int i = 0; i < 30000; ++i) {
      const unsigned pick = static_cast<unsigned>(rng() % 100);
      if (pick < 90) {
        records.push_back(plain(rng));
      } else if (pick < 99) {
        records.push_back(forms()[rng() % forms().size()]);
      } else {
        records.push_back(std::string(static_cast<std::size_t>(rng() % 20000), ' '));
      }
    }
    // The last file ends in a stop.
    if (file == 5) records.push_back(ending_forms()[rng() % ending_forms().size()]);
    write_file(dir.file("in.dat"), file_of(records, file % 2 == 1));
    const std::size_t count = records.size() + 10;
    std::vector<std::size_t> chunks;
    while (chunks.size() < 200) {
      chunks.push_back(rng() % 3 == 0 ? 0 : static_cast<std::size_t>(rng() % 2000));
    }
    chunks.push_back(count);
    rec::UnitTable& units = file % 3 == 2 ? own : rec::default_units();
    for (const rec::OnEof on_eof : {rec::OnEof::Return, rec::OnEof::Stop}) {
      const Outcome want = one_at_a_time(units, "in.dat", count, on_eof);
      EXPECT_EQ(read(units, "in.dat", count, chunks, on_eof), want) << "file " << file;
      EXPECT_EQ(read(units, "in.dat", count, {count}, on_eof), want) << "file " << file;
    }
  }
}

}  // namespace
