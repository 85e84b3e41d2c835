// wireless_test: the name is accepted and framed by its banners; this board
// revision has nothing to exercise here.
#include "registry.h"
#include "probes/wireless_record.h"

int wireless_test()
{
    return 0;
}
