// The number syntax's two readers on arbitrary bytes: the fast path (read_plain_number) and the
// full rule (parse_double, parse_single). With the fast path tried first, every input must read
// as with the full rule alone: whatever the fast path accepts, the full rule accepts too, with
// the same token end and the same value bits, double and single, and so does std::from_chars
// on that token (the fast path's own one-operation conversion is held to it directly); what it
// declines it leaves untouched for the full rule.
//
// Then the reader itself: an input that is one number-like token is written as a record and
// read through a unit table, as the only item of a statement (the one-value path) and as the
// second item after a null (the general statement), into a double and into a single. Each
// outcome must be the full rule's: its value bits, stop 59 for its syntax errors, stop 64 for
// its conversion errors.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <gridspline/records/detail/number_text.h>
#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

using rec::detail::NumberResult;
using rec::detail::NumberStatus;

std::string g_dir;

template <class T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A value no reading gives (neither rule reads a NaN), to see that a declined read stores
// nothing.
template <class T>
T untouched() {
  return std::numeric_limits<T>::quiet_NaN();
}

NumberResult full_rule(std::string_view token, double& v) {
  return rec::detail::parse_double(token, v);
}
NumberResult full_rule(std::string_view token, float& v) {
  return rec::detail::parse_single(token, v);
}

template <class T>
void check_fast_path(std::string_view text, std::size_t token_size) {
  const char* const p = text.data();
  T fast = untouched<T>();
  const char* const q = rec::detail::read_plain_number(p, p + text.size(), fast);
  if (q == nullptr) {
    if (!same_bits(fast, untouched<T>())) std::abort();
    return;
  }
  if (q != p + token_size) std::abort();
  // The exact one-operation conversion against from_chars itself on the same token.
  T direct = untouched<T>();
  const auto [direct_end, ec] = std::from_chars(p, q, direct);
  if (ec != std::errc() || direct_end != q || !same_bits(fast, direct)) std::abort();
  T full = untouched<T>();
  const NumberResult r = full_rule(text.substr(0, token_size), full);
  if (r.status != NumberStatus::Ok || !same_bits(fast, full)) std::abort();
}

void write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// A record the reader takes as one number token: nothing that ends a token or a record, and
// nothing that makes it a string, a pair, a truth value, a repeat count or an end-of-file mark.
bool one_number_token(std::string_view t) {
  for (char c : t) {
    if (rec::detail::ends_token(c) || c == '\n' || c == '\r' || c == '*' || c == '\'' ||
        c == '"' || c == '(') {
      return false;
    }
  }
  auto truth = [](char c) { return c == 'T' || c == 't' || c == 'F' || c == 'f'; };
  if (truth(t[0]) || (t[0] == '.' && t.size() > 1 && truth(t[1]))) return false;
  return !(t.size() == 1 && t[0] == '\x1a');
}

// The stop (0 for none) and value of reading `item` as item `index` of a statement of
// `index + 1` items on unit 1 of `units`, from `path`.
template <class T>
int read_through_table(rec::UnitTable& units, const std::string& path, std::size_t index,
                       T& item) {
  T ignored{};
  const rec::ReadItem items[2] = {index == 0 ? rec::ReadItem(item) : rec::ReadItem(ignored),
                                  rec::ReadItem(item)};
  int stop = 0;
  try {
    units.open(1, path, "OLD");
    const rec::ReadResult r = units.read_list(1, std::span<const rec::ReadItem>(items, index + 1),
                                              rec::OnEof::Return);
    if (r != rec::ReadResult::Done) std::abort();  // the record holds the item's value
  } catch (const rec::Stop& s) {
    stop = s.number();
  }
  units.close(1);
  return stop;
}

template <class T>
void check_reader(rec::UnitTable& units, std::string_view token, const std::string& alone,
                  const std::string& after_null) {
  T want = untouched<T>();
  const NumberResult r = full_rule(token, want);
  const int want_stop = r.status == NumberStatus::Ok       ? 0
                        : r.status == NumberStatus::Syntax ? rec::kSyntaxStop
                                                           : rec::kConversionStop;
  for (std::size_t index : {std::size_t{0}, std::size_t{1}}) {
    T got = untouched<T>();
    const int stop = read_through_table(units, index == 0 ? alone : after_null, index, got);
    if (stop != want_stop) std::abort();
    if (stop == 0 && !same_bits(got, want)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each input is written to two small files: in memory where the system has room for it.
  char shm[] = "/dev/shm/number-text-fuzz-XXXXXX";
  char tmp[] = "/tmp/number-text-fuzz-XXXXXX";
  const char* dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr) std::abort();
  g_dir = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t token_size = 0;
  while (token_size < size && !rec::detail::ends_token(text[token_size])) ++token_size;
  check_fast_path<double>(text, token_size);
  check_fast_path<float>(text, token_size);

  if (!one_number_token(text)) return 0;
  const std::string alone = g_dir + "/alone.dat";
  const std::string after_null = g_dir + "/after-null.dat";
  write_file(alone, std::string(text) + "\n");
  write_file(after_null, "," + std::string(text) + "\n");
  rec::UnitTable units;  // a table of its own: the default table is never touched
  check_reader<double>(units, text, alone, after_null);
  check_reader<float>(units, text, alone, after_null);
  return 0;
}
