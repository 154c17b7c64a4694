// Service control (svc.h) over the platform's service manager. Every call
// closes the handles it opened; polls wait through wendal::wait_ms, so tests
// put in a clock and never sleep.
#include "vrxdb/server/svc.h"

#include <cstdio>
#include <string>

#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"
#include "foundation/wendal/wd_clock.h"

namespace {

// Drives services through the svcctl calls in one pattern: open the manager, open the service
// through it, act, and let Handle objects close both on return. Svc_StartAndWait and
// Svc_StopAndWait send their request first and then poll Svc_QueryStatus, with tick spacing the
// polls and using up the caller's count. Svc_Stop and Svc_DeleteService open the handles and leave
// the stopping to Svc_StopAndWait. Svc_Start and Svc_QueryService open step by step instead of
// through open_both, because each step prints its own message.
constexpr int kPollMs = 1000;
// Polls a delete allows for the stop before it, about 30 seconds at one poll a second.
constexpr int kDeleteWait = 30;

// Closes what it holds when it goes.
class Handle {
  public:
    Handle() = default;
    ~Handle() {
        // A handle that was never opened is still null and is skipped, so an early return after a
        // failed open closes just what was opened.
        if (h_) svcctl_close(h_);
    }
    // A copy would close the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // For an open call to write into. Use it once per object: a second open would overwrite the
    // first handle without closing it.
    SvcHandle* out() { return &h_; }
    SvcHandle get() const { return h_; }

  private:
    SvcHandle h_ = nullptr;
};

// When the service cannot be opened, mgr keeps its open handle and the caller's Handle closes it,
// so callers simply return the code.
int open_both(const char* machine, uint32_t mgr_access, const char* service, uint32_t svc_access,
              Handle& mgr, Handle& svc) {
    int rc = svcctl_open_manager(machine, mgr_access, mgr.out());
    if (rc) return rc;
    return svcctl_open_service(mgr.get(), service, svc_access, svc.out());
}

void print_failure(const std::string& label, int code) { winerr_Print(label.c_str(), code); }

// Building a std::string from a null pointer is undefined, so a null name is shown as empty text.
std::string show(const char* s) { return s ? s : ""; }

// fmt must take a string and then an int, in that order. Text beyond 511 characters is cut.
std::string format(const char* fmt, const std::string& text, int code) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, text.c_str(), code);
    return buf;
}

// Callers make sure wait is not 0 first: counting down from 0 would wrap to 0xFFFFFFFF, which is
// SVC_WAIT_FOREVER.
void tick(uint32_t& wait) {
    wendal::wait_ms(kPollMs);
    if (wait != SVC_WAIT_FOREVER) --wait;
}

}  // namespace

int Svc_QueryStatus(SvcHandle service, SvcStatus* status) {
    if (status == nullptr) return SVC_ERR_INVALID_DATA;
    return svcctl_query(service, status);
}

int Svc_StartAndWait(const char* machine, const char* service, uint32_t wait, int argc,
                     const char** argv) {
    if (service == nullptr) return SVC_ERR_INVALID_DATA;
    // Declared in this order so that svc, destroyed first, closes before the manager it was opened
    // through.
    Handle mgr, svc;
    int rc = open_both(machine, 0xA0000000u, service, 20, mgr, svc);
    if (rc) return rc;
    rc = svcctl_start(svc.get(), argc, argv);
    // The service is already in the state the caller wants, so this counts as success.
    if (rc == SVC_ERR_ALREADY_RUNNING) return 0;
    // With a wait of 0 an accepted start is the whole answer, and the state is not looked at.
    if (rc || wait == 0) return rc;
    SvcStatus st;
    if ((rc = Svc_QueryStatus(svc.get(), &st))) return rc;
    while (st.current_state == SVC_START_PENDING && wait > 0) {
        tick(wait);
        if ((rc = Svc_QueryStatus(svc.get(), &st))) return rc;
    }
    if (st.current_state == SVC_RUNNING) return 0;
    // With polls left, the service went from pending to something other than running. With none
    // left the result is 1053: a wait of 3 on a service that stays pending makes three ticks and
    // then ends here.
    return wait > 0 ? SVC_ERR_NOT_ACTIVE : 1053;
}

int Svc_StopAndWait(SvcHandle service, uint32_t wait) {
    SvcStatus st;
    int rc = svcctl_stop(service, &st);
    if (rc == SVC_ERR_NOT_ACTIVE) return 0;
    // A service that refuses the stop may already be on its way down, so other states go on to the
    // wait below. One that is still starting is handed back as the refusal.
    if (rc == SVC_ERR_CANNOT_ACCEPT) {
        if ((rc = Svc_QueryStatus(service, &st))) return rc;
        if (st.current_state == SVC_START_PENDING) return SVC_ERR_CANNOT_ACCEPT;
    } else if (rc) {
        return rc;
    }
    // Success here does not mean the service has stopped, since its state is not checked.
    if (wait == 0) return 0;
    if ((rc = Svc_QueryStatus(service, &st))) return rc;
    while (st.current_state != SVC_STOPPED) {
        // Tested after the query, so a stop during the last tick still counts. A wait of 2 allows
        // two ticks and three queries.
        if (wait == 0) return 1053;
        tick(wait);
        if ((rc = Svc_QueryStatus(service, &st))) return rc;
    }
    return 0;
}

int Svc_Stop(const char* machine, const char* service, uint32_t wait) {
    if (service == nullptr) return SVC_ERR_INVALID_DATA;
    Handle mgr, svc;
    int rc = open_both(machine, 0xA0000000u, service, 36, mgr, svc);
    if (rc) return rc;
    return Svc_StopAndWait(svc.get(), wait);
}

int Svc_IsRunning(const char* machine, const char* service, int* answer) {
    if (service == nullptr || answer == nullptr) return SVC_ERR_INVALID_DATA;
    *answer = 0;
    Handle mgr, svc;
    int rc = open_both(machine, 0x80000000u, service, 4, mgr, svc);
    if (rc) return rc;
    SvcStatus st;
    if ((rc = Svc_QueryStatus(svc.get(), &st))) return rc;
    *answer = st.current_state == SVC_RUNNING ? 1 : 0;
    return 0;
}

int Svc_Start(const char* machine, const char* service, int argc, const char** argv) {
    Handle mgr, svc;
    int rc = svcctl_open_manager(machine, 0x20000000u, mgr.out());
    if (rc) {
        print_failure(format("OpenSCManager failed, machineName:%s, error:%d", show(machine), rc),
                      rc);
        return 0;
    }
    // A null name takes the same printed failure path without reaching the open call.
    rc = service ? svcctl_open_service(mgr.get(), service, 0x20000000u, svc.out())
                 : SVC_ERR_INVALID_DATA;
    if (rc) {
        print_failure(format("OpenService failed, lpServiceName:%s, error:%d", show(service), rc),
                      rc);
        return 0;
    }
    // Unlike Svc_StartAndWait, this treats a service that is already running as a failure.
    rc = svcctl_start(svc.get(), argc, argv);
    if (rc) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "StartService failed, error:%d", rc);
        print_failure(buf, rc);
        return 0;
    }
    return 1;
}

int Svc_QueryService(const char* machine, uint32_t manager_access, const char* service,
                     uint32_t service_access, SvcStatus* status) {
    Handle mgr, svc;
    int rc = svcctl_open_manager(machine, manager_access, mgr.out());
    if (rc) {
        print_failure(format("OpenSCManager failed, machineName:%s, error:%d", show(machine), rc),
                      rc);
        return 0;
    }
    rc = service ? svcctl_open_service(mgr.get(), service, service_access, svc.out())
                 : SVC_ERR_INVALID_DATA;
    if (rc) {
        print_failure(format("OpenService failed, lpServiceName:%s, error:%d", show(service), rc),
                      rc);
        return 0;
    }
    // The caller's service_access must allow a status query. A null status also fails here, after
    // both handles were opened.
    rc = Svc_QueryStatus(svc.get(), status);
    if (rc) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "QueryServiceStatus failed, error:%d", rc);
        print_failure(buf, rc);
        return 0;
    }
    return 1;
}

int Svc_CreateService(const char* machine, const char* service, const char* display_name,
                      uint32_t service_type, uint32_t start_type, const char* program,
                      const char* dependencies, const char* account, const char* /*password*/) {
    if (service == nullptr || program == nullptr) return SVC_ERR_INVALID_DATA;
    Handle mgr;
    int rc = svcctl_open_manager(machine, 0xF003Fu, mgr.out());
    if (rc) return rc;
    SvcConfig c{service, display_name, service_type, start_type, 1, program, dependencies, account};
    // The password is never stored (Svc_SetPassword).
    return svcctl_create(mgr.get(), c, nullptr);
}

int Svc_DeleteService(const char* machine, const char* service) {
    if (service == nullptr) return SVC_ERR_INVALID_DATA;
    Handle mgr, svc;
    int rc = open_both(machine, 0xF003Fu, service, 0xF0024u, mgr, svc);
    if (rc) return rc;
    // The result is ignored on purpose of order: the delete is tried even when the stop fails or
    // its polls run out.
    Svc_StopAndWait(svc.get(), kDeleteWait);
    rc = svcctl_delete(svc.get());
    // A service already marked for deletion counts as deleted.
    return rc == SVC_ERR_MARKED_FOR_DELETE ? 0 : rc;
}

int Svc_SetPassword(const char* machine, const char* service, const char* /*password*/) {
    if (service == nullptr) return SVC_ERR_INVALID_DATA;
    Handle mgr, svc;
    // Opening the service is the whole operation; both handles close again on return.
    return open_both(machine, 0xF003Fu, service, 0xF01FFu, mgr, svc);
}
