// Records -> values: the free-form read statement.
//
// A statement starts on a new record (what the previous statement left unread is lost), takes
// its values from as many records as it needs (blank and empty records are passed over) and
// skips the rest of its last record. Values are separated by blanks, tabs, a comma or the end of
// a record. A comma that opens a record, or follows another comma, is a null value: its item
// keeps the value it had. A slash ends the statement, the remaining items keep their values.
// r*value gives the next r items that value; r* alone gives them r nulls.
//
// Besides numbers an item accepts a truth value (a token starting with T or F, or with a point
// and T or F: -1.0 and 0.0) and a pair (a, b), which gives a. A quoted string is a conversion
// error.
#pragma once

// The statement itself is rec::read_list / rec::read_doubles (records/records.h).
