#pragma once
// The generated page file table (page_table_gen writes its definition).
namespace bc::desktop::page_table {

struct Entry {
  const char* path;  // "/index.html"; nullptr ends the list
  unsigned long offset;
  unsigned long size;
};

extern const Entry kEntries[];
extern const unsigned long kEntryCount;
extern const unsigned char* const kBlob;

}  // namespace bc::desktop::page_table
