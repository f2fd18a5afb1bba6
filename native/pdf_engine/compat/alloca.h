// mingw-w64 declares alloca in <malloc.h> and has no <alloca.h>, which the translated code
// includes on every compiler but MSVC. On the include path of Windows builds only.
#pragma once
#include <malloc.h>
