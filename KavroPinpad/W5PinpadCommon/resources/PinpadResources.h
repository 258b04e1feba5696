// The library's compiled-in pictures (":/resources/..."): registered on first use, since the
// static pieces of the library carry no start-up code of their own.
#ifndef PINPAD_RESOURCES_H
#define PINPAD_RESOURCES_H

void EnsurePinpadResources();

#endif
