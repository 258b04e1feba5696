// Symbol export for the deliverables' public families.
//
// Every deliverable is compiled with hidden visibility, so several deliverables can each carry
// their own copy of the foundation library in one process without their symbols merging.
// A function of an exported family is marked with its family's macro, which expands to
// RNB_EXPORT only in the deliverable that exports that family (the build defines
// RNB_EXPORTS_<FAMILY>=1 there); elsewhere the same source compiles to a hidden symbol.
#ifndef KRW_EXPORT_H
#define KRW_EXPORT_H

#define RNB_EXPORT __attribute__((visibility("default")))
#define RNB_HIDDEN __attribute__((visibility("hidden")))

#ifdef __cplusplus
#define RNB_EXTERN_C extern "C"
#else
#define RNB_EXTERN_C
#endif

#endif
