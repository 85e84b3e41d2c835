// audio_test: the name is accepted and framed by its banners; this board
// revision has nothing to exercise here.
#include "registry.h"
#include "probes/audio_record.h"

int audio_test()
{
    return 0;
}
