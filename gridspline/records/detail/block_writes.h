// Block writes: the records of a unit kept back in memory and handed to the system many at a
// time, always as whole records.
//
// A unit in block mode appends each record (with its line end) to its block; the block is
// written when the next record would not fit, when a read of the same table is about to wait on
// a pipe or terminal (RecordReader's wait hook), at flush, close and close_all, and, for the
// default table, from the interrupt handler (rec::apply_interrupt_cuts). The block never holds
// part of a record, so whatever a failed or interrupted write leaves can be cut back to whole
// records. The default table publishes each block for the handler (published_units.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <gridspline/records/records.h>

namespace gridspline::rec::detail {

struct Unit;

struct WriteBlock {
  // About 64 KiB a write: large enough that the system calls cost little next to the records,
  // small enough that a kill loses little.
  static constexpr std::size_t kCapacity = 65536;
  std::unique_ptr<char[]> data;
  std::size_t used = 0;  // bytes of whole records kept back
  bool regular = false;  // the unit's file is a regular file (its offset tells what was written)
};

// Appends one record and its line end to the unit's block, writing the block first when the
// record does not fit; a record longer than the block is written on its own after it. Stops 38
// and 41 as write_record.
void append_to_block(Unit& u, std::string_view record, LineEnd end, bool published);
// Writes what the unit's block holds. On failure the file keeps every whole record that
// reached it (a regular file is cut back to the last of them), the block is emptied, and it is
// stop 38.
void write_block(Unit& u, bool published);
// The same without a stop, for ends that may not throw; returns whether all was written.
bool write_block_quietly(Unit& u, bool published) noexcept;

// The reader's wait hook of a table's input units (context: the UnitTable): when `fd` has
// nothing to read yet, every block of the table is written first, so that whoever reads the
// records sees each answer before the program waits for the next question.
void before_input_wait(void* table, int fd);

}  // namespace gridspline::rec::detail
