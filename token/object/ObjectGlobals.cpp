// The process-wide objects of the object API, built when the library is loaded in this order
// (the cipher engine on the object cache) and destroyed in the reverse order when it goes.
#include "AlgCipher.h"
#include "P11ObjectList.h"

namespace Kavro {

CP11ObjectList g_p11ObjectList;
CAlgCipher g_AlgCipher(g_p11ObjectList);

}  // namespace Kavro
