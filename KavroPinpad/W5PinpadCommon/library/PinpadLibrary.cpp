// libW5Pinpad_RNB.so is made of its static pieces (rnb_pinpad_gui, rnb_pinpad_xml), linked whole;
// this file only gives the shared library a source of its own.
#include "PinpadApi.h"
