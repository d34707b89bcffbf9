#pragma once

#include <sqlite3.h>

// SQL functions the translated statements call, registered on every connection.
namespace tavo::translate {

// tavo_add_months(value, months): MySQL's month addition, which clamps to the
// end of the month (2024-01-31 plus one month is 2024-02-29). A date gives a
// date, a date and time gives "YYYY-MM-DD HH:MM:SS" as datetime() does; NULL,
// an invalid date or a result outside the years 0000 to 9999 gives NULL.
// tavo_add_seconds(value, amount, unit_seconds): MySQL's day, hour, minute and
// second addition, the amount rounded as MySQL rounds it. A date plus days
// gives a date, anything else "YYYY-MM-DD HH:MM:SS"; NULL as above.
void register_functions(sqlite3* connection);

}  // namespace tavo::translate
