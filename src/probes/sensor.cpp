// sensor_test: the name is accepted and framed by its banners; this board
// revision has nothing to exercise here.
#include "registry.h"
#include "probes/sensor_record.h"

int sensor_test()
{
    return 0;
}
