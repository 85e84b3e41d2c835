// sdcard_test: the name is accepted and framed by its banners; this board
// revision has nothing to exercise here.
#include "registry.h"
#include "probes/sdcard_record.h"

int sdcard_test()
{
    return 0;
}
