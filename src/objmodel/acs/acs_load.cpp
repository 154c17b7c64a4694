// Loading the security rules (acs_load.h): the administrator's name from
// its record, the role definitions, then every rule table from the table
// "security_root" on through the tables that "use" results name, parsed
// into a new set that replaces the old one only when the load succeeds.
#define VRX_MODULE_PATH "src/acs/acs_secur"
#include "objmodel/acs/acs_load.h"

#include <memory>
#include <string>

#include "db/dbi/dbat.h"
#include "foundation/emi/emi.h"
#include "foundation/prod/admin_record.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_rules.h"
#include "objmodel/am/am.h"

namespace {

// The administrator's user name; the rest of the record is wiped at once.
std::string admin_user_name() {
    AdminRecord rec;
    std::string user;
    if (admin_record_read(rec)) user = rec.user;
    rec.wipe();
    return user.empty() ? std::string("vrx_root") : user;
}

// The roles, or 0 after the reason was pushed (those read so far are in
// roles either way).
int load_roles(CVID admin, std::unordered_map<std::string, uint32_t>& roles) {
    roles.clear();
    roles["vrx_admin"] = ACS_PRIV_ADMIN;
    std::string text;
    switch (am_config_text(admin, "role_definitions", 1, text)) {
        case AM_CFG_TEXT:
            return acs_parse_roles(text, roles);
        case AM_CFG_UNSET:
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7116, {"role_definitions"});
            return 0;
        case AM_CFG_OTHER:
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7100, {"role_definitions", "string"});
            return 0;
        default:
            return 0;
    }
}

// Whether an attribute can have the name; the store's reason is dropped.
bool valid_name(const std::string& name) {
    const int tag = etag_new();
    const bool ok = dbat_valid_name(name);
    if (tag != 0) {
        emi_clear(tag);
        etag_free(tag);
    }
    return ok;
}

class LoadingState {
  public:
    LoadingState() : st_(acs_state()), before_(st_.rules_state) {
        st_.rules_state = AcsState::RULES_LOADING;
    }
    ~LoadingState() {
        if (!done_) st_.rules_state = before_;
    }
    LoadingState(const LoadingState&) = delete;
    LoadingState& operator=(const LoadingState&) = delete;
    void done() { done_ = true; }

  private:
    AcsState& st_;
    AcsState::RulesState before_;
    bool done_ = false;
};

}  // namespace

int Acs_init_secur(CVID admin) {
    if (admin == 0 || admin == -1) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7106, {"security_root"});
        return 0;
    }
    AcsState& st = acs_state();
    LoadingState loading;
    const std::string admin_user = admin_user_name();

    std::unordered_map<std::string, uint32_t> roles;
    if (!load_roles(admin, roles)) emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7123);

    auto set = std::make_shared<AcsRuleSet>();
    // The list grows while it is walked: "use" results append tables.
    for (size_t t = 0; t < set->tables.size(); ++t) {
        const std::string name = set->tables[t].name;
        if (!valid_name(name)) {
            // No attribute can have this name: it is a missing table.
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7116, {name});
            continue;
        }
        std::string text;
        const int rc = am_config_text(admin, name.c_str(), 1, text);
        if (rc == AM_CFG_ERROR) return 0;
        if (rc == AM_CFG_UNSET) {
            if (t > 0) emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7116, {name});
            continue;
        }
        if (rc == AM_CFG_OTHER) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7100, {name, "string"});
            continue;
        }
        acs_parse_rules(*set, static_cast<int>(t), text);
    }
    acs_build_index(*set);

    st.admin = admin;
    st.admin_user = admin_user;
    st.roles = std::move(roles);
    st.roles_loaded = true;
    st.rules = std::move(set);
    st.rules_state = AcsState::RULES_LOADED;
    loading.done();
    return 1;
}
