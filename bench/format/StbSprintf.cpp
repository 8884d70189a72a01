// The one translation unit that holds the peer's implementation.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
