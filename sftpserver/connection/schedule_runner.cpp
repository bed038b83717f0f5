#include "sftpserver/connection/schedule_runner.h"

namespace sftpserver {

// The code is in the header, for checkers that run it on stand-ins; the
// server's instance is compiled here alone.
template class BasicScheduleRunner<RealThreads>;

}  // namespace sftpserver
