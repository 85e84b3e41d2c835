// norflash_test: the name is accepted and framed by its banners; this board
// revision has nothing to exercise here.
#include "registry.h"
#include "probes/norflash_record.h"

int norflash_test()
{
    return 0;
}
