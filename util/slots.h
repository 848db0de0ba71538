// Fixed tables of records that are reused: where a new record goes when
// the table is full. Each record has a `used` flag; the caller says which
// of two used records gives way first.
#pragma once

#include <span>

// The first unused record of the table, else the used one that `first`
// ranks ahead of all others (first(a, b): a gives way before b). The table
// must not be empty.
template <typename Record, typename First>
Record& Slots_FreeOrFirst(std::span<Record> table, First first) {
  Record* pick = nullptr;
  for (Record& record : table) {
    if (!record.used) return record;
    if (!pick || first(record, *pick)) pick = &record;
  }
  return *pick;
}
