// The record layer: every file and the console go through it.
//
// Units. Unit 1 and unit 2 are connected to files by `open` and released by `close`; unit 6 is
// standard output, connected on first use and never closed by callers. A unit holds one open
// file, its full path (what stop messages show), a record buffer and the scan state of the
// current read statement. Units live in a `UnitTable`.
//
// Records. On reading, a record is the bytes up to a line feed; a carriage return just before
// the line feed is dropped, a last line without a line feed is still a record, and a record that
// is exactly one control-Z (0x1A) counts as end of file. On writing, every record is followed by
// CR LF and handed to the operating system at once, one write per record.
//
// Failures. Every failed operation is a run-time stop: the layer throws `rec::Stop`, carrying the
// message number, the unit and the full path, with the call stack captured where it was raised.
// The layer never prints a stop, never exits and never installs a signal handler: a program's
// `main` hands its body to `runner::run_program` (runner/runner.h), which does all of that.
//
// What is process-wide, and why. A program has one set of units, shared by routines that only
// name unit numbers (the upper-case routines and the programs): that is `default_units()`, the
// table every free function below works on. It is the only table whose files a console
// interrupt cuts back: the interrupt handler may use nothing but async-signal-safe calls, so it
// cannot walk a table; the default table publishes each unit's descriptor and the record on its
// way in lock-free atomics, and `apply_interrupt_cuts` (called by the runner's handler) acts on
// them.
// Any other table is private to its owner: a library user may make one per thread or per
// module, and nothing else in the process sees it. Besides the default table and those atomics
// the layer has no mutable state shared between tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridspline::rec {

// ---------------------------------------------------------------------------------------------
// Stops

// Message numbers of the run-time stops this layer raises.
enum StopNumber : int {
  kAccessStop = 9,             // "permission to access file denied, unit %d, file %s"
  kRecordTooLongStop = 22,     // "input record too long, unit %d, file %s"
  kEndOfFileStop = 24,         // "end-of-file during read, unit %d, file %s"
  kFileNotFoundStop = 29,      // "file not found, unit %d, file %s"
  kOpenFailureStop = 30,       // "open failure, unit %d, file %s"
  kWriteErrorStop = 38,        // "error during write, unit %d, file %s"
  kReadErrorStop = 39,         // "error during read, unit %d, file %s"
  kMemoryStop = 41,            // "insufficient virtual memory"
  kDeviceStop = 42,            // "no such device, unit %d, file %s"
  kNameErrorStop = 43,         // a malformed name, or a full path over 256 characters
  kReadOnlyStop = 47,          // "write to READONLY file, unit %d, file %s"
  kSyntaxStop = 59,            // "free-form I/O syntax error, unit %d, file %s"
  kConversionStop = 64,        // "input conversion error, unit %d, file %s"
};

// A run-time stop. Severity is always "severe": the stop code is 0xC0000000 + number, and the
// process exit status is its low 8 bits, which is the message number itself.
class Stop : public std::exception {
 public:
  // Captures the call stack of the caller.
  Stop(int number, int unit, std::string path);

  int number() const noexcept { return number_; }
  int unit() const noexcept { return unit_; }
  const std::string& path() const noexcept { return path_; }
  std::uint32_t code() const noexcept { return 0xC0000000u + static_cast<std::uint32_t>(number_); }
  int exit_status() const noexcept { return number_ & 0xFF; }

  // "runerr: severe (24): end-of-file during read, unit 1, file /full/path" (no line end).
  std::string message_line() const;
  // The call-stack listing: the header line, then one line per frame; each line ends in '\n'.
  std::string listing() const;
  const char* what() const noexcept override;

 private:
  int number_;
  int unit_;
  std::string path_;
  std::vector<void*> frames_;
  mutable std::string what_;
};

// Ends the run without a run-time stop message of this layer: the spline kernel after it has
// printed its fatal or terminal message (message empty), or a capacity check of a routine
// (the runner prints the message on standard error as one line). The runner closes the units
// as at a stop.
class RunAbort : public std::exception {
 public:
  RunAbort(int status, std::string message) : status_(status), message_(std::move(message)) {}
  int exit_status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_;
  std::string message_;
};

// `text` as a message line shows it, the way a stop shows its file name: control characters as
// C escapes (\n, \t, \r, the others \xhh with lower-case digits) and a backslash as \\, so a
// name or an argument can neither split the one line nor reach a terminal raw.
std::string escaped(std::string_view text);

// Exit status after a fatal or terminal error of the spline kernel (no stop uses it).
inline constexpr int kKernelErrorStatus = 70;
// Exit status when a routine's fixed capacity would be exceeded (no stop uses it).
inline constexpr int kCapacityStatus = 71;

// ---------------------------------------------------------------------------------------------
// Items of read and write statements

inline constexpr int kConsoleUnit = 6;

enum class OpenStatus : int { Old = 1, Unknown = 4 };

// One item of a read statement: the address of a double or of a single.
struct ReadItem {
  enum class Kind : std::uint8_t { Double, Single };
  ReadItem(double& d) : kind(Kind::Double), target(&d) {}  // NOLINT: implicit by design
  ReadItem(float& f) : kind(Kind::Single), target(&f) {}   // NOLINT: implicit by design
  Kind kind;
  void* target;
};

enum class ReadResult { Done, EndOfFile };

// Whether the caller of a read handles end of file itself.
enum class OnEof { Stop, Return };

// How a written record ends: CR LF (every file of the programs), or a line feed alone.
enum class LineEnd { CrLf, Lf };

// One item of a free-form write statement.
struct WriteItem {
  enum class Kind : std::uint8_t { Text, Integer, Single, Double };
  WriteItem(std::string_view t) : kind(Kind::Text), text(t) {}    // NOLINT: implicit by design
  WriteItem(const char* t) : kind(Kind::Text), text(t) {}         // NOLINT: implicit by design
  WriteItem(std::int32_t i) : kind(Kind::Integer), integer(i) {}  // NOLINT: implicit by design
  WriteItem(float f) : kind(Kind::Single), single(f) {}           // NOLINT: implicit by design
  WriteItem(double d) : kind(Kind::Double), real(d) {}            // NOLINT: implicit by design
  Kind kind;
  std::string_view text{};
  std::int32_t integer = 0;
  float single = 0.0f;
  double real = 0.0;
};

namespace detail {
struct Unit;
struct TableAccess;
struct RunFiles;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The system calls on files

// Every open, read, write, ftruncate and close the layer makes on a unit's file goes through
// one of these; the default is the operating system itself. A test derives its own, hands it
// to a UnitTable and makes any one call fail (or do something else first), to reach the
// layer's handling of every failure on regular files. Each returns what the system call
// returns, with errno set the same way.
class SystemCalls {
 public:
  constexpr SystemCalls() = default;
  virtual int open(const char* path, int flags, unsigned mode) noexcept;
  virtual long read(int fd, void* buffer, std::size_t size) noexcept;
  virtual long write(int fd, const void* data, std::size_t size) noexcept;
  virtual int ftruncate(int fd, long long length) noexcept;
  virtual int close(int fd) noexcept;

 protected:
  ~SystemCalls() = default;
};

// The operating system's calls.
SystemCalls& operating_system() noexcept;

// ---------------------------------------------------------------------------------------------
// The unit table

// Units 0 to 99 and the files connected to them. A table owns its descriptors: destroying it
// closes every unit, as `close_all` does. A table is used by one thread at a time; two tables
// share nothing, so threads with a table each need no locking. Stops name the unit and the file
// of the table they were raised on.
class UnitTable {
 public:
  // Every unit closed; unit 6 connects to standard output on its first use. The table's files
  // go through `calls` (the operating system unless a test says otherwise).
  UnitTable();
  explicit UnitTable(SystemCalls& calls);
  ~UnitTable();
  UnitTable(const UnitTable&) = delete;
  UnitTable& operator=(const UnitTable&) = delete;

  // Connects `unit` to the file `name` (leading blanks skipped, trailing blanks and NULs
  // dropped, at most 256 characters). The name is opened as given, from the current directory
  // (the kernel follows symbolic links before ".."); stop messages show it joined lexically to
  // the current directory (or to its last path if it was removed). "OLD": the file must exist
  // and is opened for reading only (a write to it is stop 47); a FIFO or pipe ends when its
  // writer closes. "UNKNOWN": a missing file is created, an existing regular file is emptied,
  // and it is opened for reading and writing; if it can be opened for reading only it is left
  // as it is, a write to it is stop 47, and so is closing it with no record written. A file
  // opened "UNKNOWN" for writing is locked against other writers (a second writer, in this
  // table, another table or another process, gets stop 30); readers are never locked out. One
  // file (device and inode) is never both an input and an output of a run (since the last
  // close_all): an output that the run has read, or an input that is open as an output, is
  // stop 30, before a byte is written. Failures: stops 9, 29, 30, 42, 43 by the operating
  // system's reason. Units are 0 to 99; another number, or another status, is stop 30.
  void open(int unit, std::string_view name, OpenStatus status);
  // Status as text ("OLD", "UNKNOWN"; matched upper-cased, trailing blanks dropped) or as its
  // code.
  void open(int unit, std::string_view name, std::string_view status);
  void open(int unit, std::string_view name, int status_code);

  // Connects `unit` to the process's standard input for reading, as a file opened "OLD" that
  // is never written (the descriptor is borrowed: closing the unit leaves it open). Stop
  // messages name it /dev/stdin. A pipe is read as it is, never reopened (reopening a pipe by
  // name for reading and writing would hold its write end and never see its end of file).
  // Units are 0 to 99; another number, or unit 6, is stop 30.
  void open_standard_input(int unit);

  // Releases the unit; the file keeps every record written. Closing a unit that is not open
  // does nothing. Stops: 38 when the system reports a failure closing an output (a delayed
  // write error of a network or quota file system); 39 when a regular input changed while it
  // was open (its size or modification time differ from the open's, or its name now denotes
  // another file), as what was read is then a mix; 47 for an "UNKNOWN" file that could be
  // opened for reading only and received no record (it still holds an earlier run's records).
  void close(int unit);
  // Closes every open unit without any check (normal end, stop) and ends the table's run.
  void close_all() noexcept;

  // For the rest of the table's run (until close_all), no file the run has read may become an
  // output under any name: the rewrite of a file by the name it was read by, which a routine
  // reading its own file back relies on, is refused too (stop 30 at the output's open).
  void protect_inputs() noexcept;
  // Joins the file `name` denotes (following symbolic links) to the run as an input that is
  // read without a unit, by a library that opens it itself: no output of the run may then be
  // it. A name that denotes no file is left to the reader's own open. Stop 30 on `unit`, naming
  // the file, when an output of the run is that file.
  void note_input(int unit, std::string_view name);
  // Takes standard output (unit 6) as an output of the run, for a program whose records go
  // there: when descriptor 1 is a file the run has read or has open (a shell's `>> input`), it
  // is stop 30 on unit 6 before a byte is written; otherwise no later input may be that file.
  // A terminal or /dev/null is never a conflict.
  void claim_standard_output();

  // Rules of reading a unit, set after its open for the rest of the connection (both off at
  // the open). `comments`: a record beginning with '#' is passed over by every read, as if it
  // were not there (it still counts in record_number). `whole_records`: a read statement whose
  // last record holds more than it took (another value, more of a repeat count) is noted, for
  // files of one value per record; crowded_record tells the first such record.
  struct RecordRules {
    bool comments = false;
    bool whole_records = false;
  };
  // Stop 30 when `unit` is not open.
  void set_record_rules(int unit, RecordRules rules);
  // The records the reads of `unit` have taken since its open, comments included: the number
  // of the record a read stopped on. 0 when the unit is not open.
  long long record_number(int unit) const;
  // Under whole_records, the first record a statement left values on; 0 if none (or not open).
  long long crowded_record(int unit) const;

  // The full path of the file connected to `unit` (empty when not open; unit 6 has a fixed
  // name).
  std::string unit_path(int unit) const;

  // Raises stop `number` for `unit`, naming the full path of the file connected to it.
  [[noreturn]] void raise_stop(int number, int unit) const;

  // One free-form read statement on `unit`: begins on a new record, takes values across
  // records, honours separators, nulls, slash, repeat counts, truth values and parenthesised
  // pairs. End of file before every item has its value: EndOfFile with OnEof::Return (items
  // already stored keep their new values), stop 24 with OnEof::Stop. Malformed text: stop 59
  // or 64.
  ReadResult read_list(int unit, std::span<const ReadItem> items, OnEof on_eof);
  ReadResult read_list(int unit, std::initializer_list<ReadItem> items, OnEof on_eof);
  // A contiguous array section of doubles as the items of one statement.
  ReadResult read_doubles(int unit, double* first, std::size_t count, OnEof on_eof);
  // `count` statements of one double each, one after another: read_list(unit, {first[i]},
  // on_eof) for i = 0, 1, ..., with the same values and the same stops, raised by the same
  // statement. This is how a grid file is loaded, one value per record, without the cost of a
  // statement per record where the records are plain numbers. Returns how many statements
  // stored their value: count, or fewer when one met the end of file with OnEof::Return.
  std::size_t read_list_each(int unit, double* first, std::size_t count, OnEof on_eof);

  // Writes `record` followed by CR LF as one record (one system call). Stops 47, 38; when the
  // system refuses a record or takes only part of it (a full disk, a file-size limit), a
  // regular file is first cut back to the end of its last whole record.
  void write_record(int unit, std::string_view record);
  // The same with the record's line end chosen.
  void write_record(int unit, std::string_view record, LineEnd end);
  // One free-form write statement on `unit`: each record of `layout_list` through
  // `write_record`.
  void write_list(int unit, std::span<const WriteItem> items);
  void write_list(int unit, std::initializer_list<WriteItem> items);

 private:
  friend struct detail::TableAccess;
  struct DefaultTag {};
  // The default table: static storage, published for the interrupt handler.
  constexpr UnitTable(DefaultTag, detail::Unit* units, detail::RunFiles* files,
                      SystemCalls* calls) noexcept
      : units_(units), files_(files), calls_(calls), owned_(false), published_(true) {}
  static UnitTable default_;
  friend UnitTable& default_units() noexcept;

  detail::Unit* units_;      // kUnitSlots units, indexed by number
  detail::RunFiles* files_;  // the files read and written since the last close_all
  SystemCalls* calls_;
  bool owned_;               // units_ and files_ were allocated by this table
  bool published_;           // descriptors and cuts are published for the interrupt handler
};

// The process-wide table: the programs' units, and the one the free functions below work on.
// It lives as long as the process; its units are closed by close_all (the runner does that at
// every end of a program), not by its own end.
inline UnitTable& default_units() noexcept { return UnitTable::default_; }

// Applies, from a signal handler, what ending the run at once must do to the files of the
// default table: a regular file interrupted in the middle of a record (a write that returned
// short) is cut back to its last whole record; a record written completely is never cut.
// Outputs are emptied at their open, so nothing else is needed. Async-signal-safe: only atomic
// loads, lseek and ftruncate. The descriptors stay open (the process is about to end).
void apply_interrupt_cuts() noexcept;

// Holds an exclusive advisory lock on the current directory for as long as it lives. A program
// whose routines hand files to each other through the folder between two opens (gridscreen:
// DATA writes valores_malos.dat and closes it, ERROR2D reads it back seconds later) takes it for
// its whole run, so a second such run in the same folder is refused instead of mixing its files
// with this one's: the open-failure stop 30, naming `name` (an output the two runs would share)
// on `unit`. A folder that cannot be opened (removed, unreadable) is not locked; the opens of
// its files then fail on their own.
class FolderLock {
 public:
  FolderLock(int unit, std::string_view name);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The same operations on the default table

void open(int unit, std::string_view name, OpenStatus status);
void open(int unit, std::string_view name, std::string_view status);
void open(int unit, std::string_view name, int status_code);
void open_standard_input(int unit);
void close(int unit);
void close_all() noexcept;
void protect_inputs() noexcept;
void note_input(int unit, std::string_view name);
void claim_standard_output();
std::string unit_path(int unit);
[[noreturn]] void raise_stop(int number, int unit);
ReadResult read_list(int unit, std::span<const ReadItem> items, OnEof on_eof);
ReadResult read_list(int unit, std::initializer_list<ReadItem> items, OnEof on_eof);
ReadResult read_doubles(int unit, double* first, std::size_t count, OnEof on_eof);
std::size_t read_list_each(int unit, double* first, std::size_t count, OnEof on_eof);
void write_record(int unit, std::string_view record);
void write_record(int unit, std::string_view record, LineEnd end);
void write_list(int unit, std::span<const WriteItem> items);
void write_list(int unit, std::initializer_list<WriteItem> items);

// ---------------------------------------------------------------------------------------------
// Fields and layout of free-form output

// Lays out one free-form write statement into records of at most 80 characters (no line ends).
std::vector<std::string> layout_list(std::span<const WriteItem> items);

// Fields of the real rule: single (15 characters, 7 significant digits, 2 exponent digits) and
// double (24 characters, 15 significant digits, 3 exponent digits). Exact on the binary value,
// halfway cases to even.
std::string format_single(float x);
std::string format_double(double x);

}  // namespace gridspline::rec
