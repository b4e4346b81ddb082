// The site's sections for what the controller keeps on its own storage:
// `history:` (the database of saved records) and `events:` (the event
// log). Each takes today's single value, a path, or a mapping of its keys.
#pragma once

#include "base/site_schema.h"
#include "tools/runner/site_file.h"

namespace korvane::site {

// The keys of the mappings, for the docs' tables.
const Table<Site>& HistoryKeys();
const Table<Site>& EventsKeys();

// Reads the entry of `history` or `events` into `site`, every problem into `r`.
void ReadHistory(Reader& r, const Entry& e, Site& site);
void ReadEvents(Reader& r, const Entry& e, Site& site);

}  // namespace korvane::site
