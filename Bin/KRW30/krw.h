// The foundation library: include this to get all of it.
#ifndef KRW_H
#define KRW_H

#include "krwapi.h"
#include "krwbuffer.h"
#include "krwcoll.h"
#include "krwerror.h"
#include "krwexception.h"
#include "krwmem.h"
#include "krwstring.h"
#include "krwsmart.h"
#include "krwtlv.h"
#include "krwtrace.h"
#include "unix/krwunix.file.h"
#include "unix/krwunix.sync.h"
#include "unix/krwunix.thread.h"

#endif
