// The printer request. The printer query that answers it lives beside the local-printer code;
// until it is built here the request is logged and left unanswered.
#include "ZVClient.h"

qlib_bool ZVClient::QueryPrinters(ZARELQUERY40* query) {
    (void)query;
    QLOG(m_pLog, QLOG_NORMAL, "WARN: ZVClient::QueryPrinters => printer query not available, request not answered");
    return 0;
}
