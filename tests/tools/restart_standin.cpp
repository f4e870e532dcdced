// httpd and iisreset: test-only stand-ins for the two programs that restart a
// web server, Apache's httpd.exe (built with STANDIN_HTTPD) and IIS's
// iisreset.exe. Each records its arguments in calls.txt beside it and, as the
// real program, takes its restart command exactly: "-k restart" for httpd,
// "/restart" for iisreset; anything else is refused with the usage text and
// status 1. A file "fail" beside it makes the restart fail with status 5
// (its content printed), as when the service will not stop.
//
// httpd started without arguments is the running web server, the process
// that velmor finds and reads the path of: it keeps running
// (standin::keepRunning) and records nothing.
#include <string>
#include <vector>

#include "standin.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = standin::arguments(argc, argv);
#ifdef STANDIN_HTTPD
    if (args.empty()) {
        standin::keepRunning();
        return 0;
    }
#endif
    standin::recordInBrackets(args);
#ifdef STANDIN_HTTPD
    const std::vector<std::string> expected = {"-k", "restart"};
    const char* usage =
        "Usage: httpd.exe [-D name] [-d directory] [-f file] [-n service_name]\r\n"
        "                 [-k start|restart|stop|shutdown] [-k install|config|uninstall]\r\n";
    const char* done = "";
#else
    const std::vector<std::string> expected = {"/restart"};
    const char* usage = "The parameter is incorrect.\r\n";
    const char* done =
        "Attempting stop...\r\nInternet services successfully stopped\r\n"
        "Attempting start...\r\nInternet services successfully restarted\r\n";
#endif
    if (args != expected) {
        standin::out(usage);
        return 1;
    }
    if (standin::failOnDemand()) return 5;
    standin::out(done);
    return 0;
}
