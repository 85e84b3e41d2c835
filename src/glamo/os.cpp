#include "glamo.h"

volatile unsigned char* glamo_mmio = nullptr;
volatile unsigned char* glamo_fb = nullptr;
int32_t glamo_pitch = 0;

void glamo_os_init()
{
}

void glamo_os_finish()
{
}
