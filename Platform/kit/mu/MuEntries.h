/* Archive entries kept as MuPDF reads them (MuEntries.c). Callers hold the kit lock. */
#ifndef QZKIT_MU_ENTRIES_H
#define QZKIT_MU_ENTRIES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, the first read MuPDF makes of the entry of exactly this name is copied and
 * kept (anything kept before is dropped). 0, or -1 for a name too long to watch. */
int qzmu_keep_entry(const char* name);
/* 1 and the copy (malloc'd; the caller frees it) when MuPDF read the entry since
 * qzmu_keep_entry, else 0 and null. Either way the watch ends. */
int qzmu_take_entry(unsigned char** data, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
