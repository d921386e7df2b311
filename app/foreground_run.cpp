/*
 * Runs the core in the foreground until standard input yields a character or ends: exit status 0,
 * or 1 when the core does not start.
 */
#include "app/foreground_run.h"

#include <cstdio>

#include <wx/intl.h>
#include <wx/log.h>

#include "core/core.h"

int runForeground(Core& core)
{
    std::fputs("starting the core...\n", stdout);
    std::fflush(stdout);
    if (!core.start()) {
        wxLogError("%s", wxGetTranslation("Core did not start."));
        return 1;
    }
    std::fputs("\npress any key to stop the core\n\n", stdout);
    std::fflush(stdout);
    // getchar also returns at end of input, so a closed standard input stops the core at once.
    std::getchar();
    std::fputs("\nstopping the core...\n\n", stdout);
    std::fflush(stdout);
    core.stop();
    return 0;
}
