// Apart from the other helpers: only a program that reads aloud links the speech engine.
#include <mutex>

#include "VeskP_Speech.h"
#include "VeskU_Strings.h"

void* VeskU_GetGlobalChatterBox() {
    static std::once_flag s_made;
    static void* s_pChatterboxInstance = nullptr;
    std::call_once(s_made, [] { s_pChatterboxInstance = VeskP_CreateSpeaker(nullptr); });
    return s_pChatterboxInstance;
}
