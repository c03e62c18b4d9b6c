// The schema script that the librarian runs each time it opens the database. Every statement is
// conditional, so running it on a prepared database changes nothing.
#pragma once

namespace QZInternal {

extern const char* const db_create_sql;

}  // namespace QZInternal
