// A free-form write statement on a unit: the records of its layout, each handed on at once.
#include <initializer_list>
#include <span>
#include <string>

#include <gridspline/records/records.h>

namespace gridspline::rec {

void UnitTable::write_list(int unit, std::span<const WriteItem> items) {
  for (const std::string& record : layout_list(items)) write_record(unit, record);
}

void UnitTable::write_list(int unit, std::initializer_list<WriteItem> items) {
  write_list(unit, std::span<const WriteItem>(items.begin(), items.size()));
}

void write_list(int unit, std::span<const WriteItem> items) {
  default_units().write_list(unit, items);
}

void write_list(int unit, std::initializer_list<WriteItem> items) {
  default_units().write_list(unit, items);
}

}  // namespace gridspline::rec
