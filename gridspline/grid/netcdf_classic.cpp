// The header of a netCDF-3 file, walked field by field (the layout is netCDF's "classic format"
// description: big-endian, every list a tag and a count, names and values padded to 4 bytes).
#include <gridspline/grid/detail/netcdf_classic.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace gridspline::grid {

namespace {

constexpr std::uint32_t kDimensionTag = 0x0A;
constexpr std::uint32_t kVariableTag = 0x0B;
constexpr std::uint32_t kAttributeTag = 0x0C;

// The size of one value of a classic type, 0 for a code the version does not know.
std::uint64_t type_size(std::uint32_t type, int version) {
  switch (type) {
    case 1: case 2: return 1;   // byte, char
    case 3: return 2;           // short
    case 4: case 5: return 4;   // int, float
    case 6: return 8;           // double
    default: break;
  }
  if (version != 5) return 0;
  switch (type) {
    case 7: return 1;           // ubyte
    case 8: return 2;           // ushort
    case 9: return 4;           // uint
    case 10: case 11: return 8; // int64, uint64
    default: return 0;
  }
}

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
std::uint64_t round4(std::uint64_t n) { return n + ((4 - n % 4) % 4); }

// Reads the header through a fixed window: a declared count or length never sizes a buffer.
class cursor {
 public:
  cursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t position() const { return pos_; }
  bool cut() const { return cut_; }
  bool io_error() const { return io_error_; }

  // A big-endian unsigned integer of `n` bytes (4 or 8); false past the end of the file.
  bool get(int n, std::uint64_t& value) {
    if (!fill(static_cast<std::size_t>(n))) return false;
    value = 0;
    const unsigned char* p = buf_.data() + static_cast<std::size_t>(pos_ - start_);
    for (int k = 0; k < n; ++k) value = value << 8 | p[k];
    pos_ += static_cast<std::uint64_t>(n);
    return true;
  }
  // `n` bytes into `out`; n is at most the window's size.
  bool bytes(std::size_t n, std::string& out) {
    if (!fill(n)) return false;
    const unsigned char* p = buf_.data() + static_cast<std::size_t>(pos_ - start_);
    out.assign(reinterpret_cast<const char*>(p), n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    std::uint64_t to = 0;
    if (!add(pos_, n, to) || to > size_) {
      cut_ = true;
      return false;
    }
    pos_ = to;
    return true;
  }

 private:
  bool fill(std::size_t n) {
    if (pos_ + n > size_) {
      cut_ = true;
      return false;
    }
    if (pos_ >= start_ && pos_ + n <= start_ + len_) return true;
    start_ = pos_;
    len_ = 0;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf_.size(), size_ - pos_));
    while (len_ < want) {
      const ssize_t got = ::pread(fd_, buf_.data() + len_, want - len_,
                                  static_cast<off_t>(start_ + len_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      len_ += static_cast<std::size_t>(got);
    }
    if (len_ < n) {
      io_error_ = true;  // the file shrank or cannot be read: no header to trust
      return false;
    }
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
  bool cut_ = false;
  bool io_error_ = false;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(std::size_t{1} << 16);
};

class header_walk {
 public:
  header_walk(int fd, classic_layout& layout) : in_(fd, layout.file_size), out_(layout) {}

  bool run(std::string& why) {
    const bool ok = walk();
    if (ok) return true;
    if (in_.io_error()) {
      why = "cannot be read to the end of its header";
    } else if (in_.cut()) {
      why = "is cut short inside its header (" + std::to_string(out_.file_size) +
            " bytes): the file is truncated or damaged";
    } else {
      why = "has a damaged netCDF header (" + problem_ + " at byte " +
            std::to_string(where_) + ")";
    }
    return false;
  }

 private:
  bool fail(const std::string& problem) {
    problem_ = problem;
    where_ = in_.position();
    return false;
  }
  // A count or length: 4 bytes (at most 2^31 - 1) in versions 1 and 2, 8 in version 5.
  bool non_negative(std::uint64_t& v, const char* what) {
    const bool wide = out_.version == 5;
    if (!in_.get(wide ? 8 : 4, v)) return false;
    if (v > (wide ? std::uint64_t{INT64_MAX} : std::uint64_t{INT32_MAX})) {
      return fail(std::string("a negative ") + what);
    }
    return true;
  }
  bool name() {
    std::uint64_t n = 0;
    return non_negative(n, "name length") && in_.skip(round4(n));
  }
  // A name kept, when no longer than netCDF allows (NC_MAX_NAME); a longer one is left empty.
  bool name(std::string& out) {
    constexpr std::uint64_t kMaxName = 256;
    std::uint64_t n = 0;
    if (!non_negative(n, "name length")) return false;
    out.clear();
    if (n > kMaxName) return in_.skip(round4(n));
    return in_.bytes(static_cast<std::size_t>(n), out) && in_.skip(round4(n) - n);
  }
  // A list's tag and count; an absent list is two zeros.
  bool list(std::uint32_t tag, std::uint64_t& count, const char* what) {
    std::uint64_t t = 0;
    if (!in_.get(4, t)) return false;
    if (!non_negative(count, what)) return false;
    if (t == 0 && count == 0) return true;
    if (t != tag) return fail(std::string("a bad tag where the ") + what + " list begins");
    return true;
  }
  bool attributes() {
    std::uint64_t count = 0;
    if (!list(kAttributeTag, count, "attribute")) return false;
    for (std::uint64_t a = 0; a < count; ++a) {
      std::uint64_t type = 0, n = 0, bytes = 0;
      if (!name() || !in_.get(4, type)) return false;
      const std::uint64_t size = type_size(static_cast<std::uint32_t>(type), out_.version);
      if (type > 0xFF || size == 0) return fail("an unknown attribute type");
      if (!non_negative(n, "attribute length")) return false;
      if (!mul(n, size, bytes)) return fail("an attribute of more than 2^64 bytes");
      if (!in_.skip(round4(bytes))) return false;
    }
    return true;
  }

  struct record_variable {
    std::uint64_t begin;
    std::uint64_t per_record;  // bytes of one record's values
  };

  bool walk() {
    std::uint64_t magic = 0;
    if (!in_.get(4, magic)) return false;
    out_.version = static_cast<int>(magic & 0xFF);
    if ((magic >> 8) != 0x434446 || (out_.version != 1 && out_.version != 2 && out_.version != 5)) {
      return fail("not a netCDF-3 signature");
    }
    const bool wide = out_.version == 5;
    std::uint64_t numrecs = 0;
    if (!in_.get(wide ? 8 : 4, numrecs)) return false;
    out_.streaming = numrecs == (wide ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFF});
    if (!out_.streaming && numrecs > (wide ? std::uint64_t{INT64_MAX} : std::uint64_t{INT32_MAX})) {
      return fail("a negative record count");
    }
    out_.records = out_.streaming ? 0 : numrecs;

    // Dimensions: only their lengths matter; 0 marks the record dimension.
    std::uint64_t ndims = 0;
    if (!list(kDimensionTag, ndims, "dimension")) return false;
    std::vector<std::uint64_t> lengths;  // grows with bytes read, never by the declared count
    bool have_record_dim = false;
    for (std::uint64_t d = 0; d < ndims; ++d) {
      std::uint64_t len = 0;
      if (!name() || !non_negative(len, "dimension length")) return false;
      if (len == 0) {
        if (have_record_dim) return fail("a second unlimited dimension");
        have_record_dim = true;
      }
      lengths.push_back(len);
    }
    if (!attributes()) return false;

    std::uint64_t nvars = 0;
    if (!list(kVariableTag, nvars, "variable")) return false;
    std::vector<record_variable> record_vars;
    std::uint64_t data_end = 0;
    for (std::uint64_t v = 0; v < nvars; ++v) {
      classic_variable var;
      std::uint64_t rank = 0;
      if (!name(var.name) || !non_negative(rank, "dimension count")) return false;
      std::uint64_t values = 1;
      bool is_record = false;
      for (std::uint64_t k = 0; k < rank; ++k) {
        std::uint64_t id = 0;
        if (!non_negative(id, "dimension id")) return false;
        if (id >= lengths.size()) return fail("a variable on an undefined dimension");
        const std::uint64_t len = lengths[static_cast<std::size_t>(id)];
        var.shape.push_back(len);
        if (len == 0) {
          if (k != 0) return fail("the unlimited dimension after the first");
          is_record = true;
          continue;
        }
        if (!mul(values, len, values)) return fail("a variable of more than 2^64 values");
      }
      if (!attributes()) return false;
      std::uint64_t type = 0, vsize = 0, begin = 0;
      if (!in_.get(4, type)) return false;
      const std::uint64_t size = type_size(static_cast<std::uint32_t>(type), out_.version);
      if (type > 0xFF || size == 0) return fail("an unknown variable type");
      if (!non_negative(vsize, "variable size")) return false;
      // vsize is not used: a variable past 4 GiB in version 2 carries a mark there instead.
      if (!in_.get(out_.version == 1 ? 4 : 8, begin)) return false;
      if (begin > std::uint64_t{INT64_MAX}) return fail("a negative data offset");
      std::uint64_t bytes = 0;
      if (!mul(values, size, bytes)) return fail("a variable of more than 2^64 bytes");
      var.type = static_cast<int>(type);
      var.record = is_record;
      var.begin = begin;
      out_.variables.push_back(std::move(var));
      if (is_record) {
        record_vars.push_back({begin, bytes});
        continue;
      }
      std::uint64_t end = 0;
      if (!add(begin, bytes, end)) return fail("a variable ending past 2^64 bytes");
      data_end = std::max(data_end, end);
    }
    out_.header_end = in_.position();

    // A record holds each record variable's values padded to 4 bytes, but a lone record
    // variable goes unpadded. Only the values of the last record must be in the file.
    if (!record_vars.empty() && out_.records > 0) {
      std::uint64_t record_size = 0;
      for (const record_variable& r : record_vars) {
        const std::uint64_t part = record_vars.size() == 1 ? r.per_record : round4(r.per_record);
        if (!add(record_size, part, record_size)) return fail("records of more than 2^64 bytes");
      }
      for (const record_variable& r : record_vars) {
        std::uint64_t end = 0;
        if (!mul(out_.records - 1, record_size, end) || !add(end, r.begin, end) ||
            !add(end, r.per_record, end)) {
          return fail("records ending past 2^64 bytes");
        }
        data_end = std::max(data_end, end);
      }
    }
    if (data_end > std::uint64_t{INT64_MAX}) return fail("data placed past 2^63 bytes");
    out_.data_end = std::max(data_end, out_.header_end);
    return true;
  }

  cursor in_;
  classic_layout& out_;
  std::string problem_;
  std::uint64_t where_ = 0;
};

}  // namespace

bool read_classic_layout(int fd, classic_layout& layout, std::string& why) {
  layout = classic_layout{};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    why = "cannot be measured";
    return false;
  }
  layout.file_size = static_cast<std::uint64_t>(st.st_size);
  header_walk walk(fd, layout);
  return walk.run(why);
}

}  // namespace gridspline::grid
