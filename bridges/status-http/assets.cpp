#include "assets.h"

// The files go in as they are (the build names them: ORV_STATUS_PAGE,
// ORV_CHART_JS), each followed by a NUL byte.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".globl orvStatusPage\n.hidden orvStatusPage\norvStatusPage:\n"
        ".incbin \"" ORV_STATUS_PAGE "\"\n"
        ".globl orvStatusPageEnd\n.hidden orvStatusPageEnd\norvStatusPageEnd:\n"
        ".byte 0\n"
        ".balign 16\n"
        ".globl orvChartJs\n.hidden orvChartJs\norvChartJs:\n"
        ".incbin \"" ORV_CHART_JS "\"\n"
        ".globl orvChartJsEnd\n.hidden orvChartJsEnd\norvChartJsEnd:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char orvStatusPage[], orvStatusPageEnd[], orvChartJs[], orvChartJsEnd[];

Asset statusPage()
{
    return {orvStatusPage, static_cast<size_t>(orvStatusPageEnd - orvStatusPage)};
}

Asset chartLibrary()
{
    return {orvChartJs, static_cast<size_t>(orvChartJsEnd - orvChartJs)};
}
