// The files the status page needs, built into the plugin: the page itself
// (status_page.html) and Debian's Chart.js (libjs-chart.js), so that
// nothing is fetched from elsewhere at run time.
#pragma once

#include <cstddef>

struct Asset {
    const char* data;
    size_t size;
};

Asset statusPage();
Asset chartLibrary();
