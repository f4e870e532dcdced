// net: a test-only stand-in for the Windows network command, for the one
// question that velmor asks with it, `net session`, which succeeds only for
// an account with administrator rights.
//
// It is copied, as net.exe, into a folder of its own that the test puts first
// on the PATH, with these files beside it:
//
//   admin      when present, the account counts as an administrator
//   calls.txt  written by the stand-in: each call's command line, as
//              GetCommandLineW gives it, one a line (UTF-8)
//
// As the real command: "session" (in any letter case) as the only argument
// lists the sessions for an administrator ("There are no entries in the
// list.", exit status 0) and is refused otherwise ("System error 5 has
// occurred." and "Access is denied." on the error stream, exit status 2); any
// other command line prints the usage on the error stream, exit status 1.
#include <string>
#include <vector>

#include "standin.h"

int main(int argc, char** argv) {
    const std::string here = standin::ownFolder();
    standin::appendLine(here + "calls.txt", standin::commandLine(argc, argv));

    const std::vector<std::string> args = standin::arguments(argc, argv);
    if (args.size() != 1 || standin::lowerAscii(args[0]) != "session") {
        standin::err("The syntax of this command is:\r\n\r\nNET\r\n"
                     "    [ ACCOUNTS | COMPUTER | CONFIG | CONTINUE | FILE | GROUP | HELP |\r\n"
                     "      HELPMSG | LOCALGROUP | PAUSE | SESSION | SHARE | START |\r\n"
                     "      STATISTICS | STOP | TIME | USE | USER | VIEW ]\r\n\r\n");
        return 1;
    }
    if (!standin::fileExists(here + "admin")) {
        standin::err("System error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n");
        return 2;
    }
    standin::out("There are no entries in the list.\r\n\r\n");
    return 0;
}
