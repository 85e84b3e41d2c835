// GSM and DIAL: the modem is reached through its daemon's command-line
// tool.  Each test hands one command line to the shell, with the tool's
// input taken from a file in the working directory that the station
// provides; the result is not looked at, and whatever the shell and the
// tool print goes straight to this process's output.
#include <cstdlib>
#include <cstdio>

#include "registry.h"
#include "probes/gsm_record.h"

int gsm_test()
{
    std::puts(GSM_FIRMWARE);
    (void)std::system("celvotool -m atcmd<printCGMR ");
    return 0;
}

int dial_test()
{
    (void)std::system("celvotool -m shell<dialout");
    return 0;
}
