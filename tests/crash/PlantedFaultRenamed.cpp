// The real PmRegisterCallBack under the name the PE test image's planted
// callback calls (PlantedFault.cpp).
#define PmRegisterCallBack RenamedPmRegisterCallBack
#include "setup_mirror/PmRegisterCallBack.cpp"
