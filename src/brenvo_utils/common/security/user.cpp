// brenvo_utils.common.security.user: the identity record built from a token's claims.
#include <brenvo/native.hpp>

namespace {

using brenvo::Call;
using brenvo::FunctionDef;
using brenvo::mapping_get;
using brenvo::setattr;

// The four identity attributes, read from `source()`: the nested "authn" mapping or the
// claims themselves. `source` is evaluated afresh for every read, as the claims are looked up
// anew in each statement.
template <typename Source> void copy_identity(py::handle self, Source &&source) {
    setattr(self, BRENVO_NAME("iam_id"), mapping_get(source(), BRENVO_NAME("iam_id")));
    setattr(self, BRENVO_NAME("name"), mapping_get(source(), BRENVO_NAME("name")));
    py::object email = mapping_get(source(), BRENVO_NAME("email"));
    // An email claim that is absent or falsy is replaced by the same source's sub, so email and
    // sub can end up holding one value.
    if (!brenvo::truthy(email)) {
        email = mapping_get(source(), BRENVO_NAME("sub"));
    }
    setattr(self, BRENVO_NAME("email"), email);
    setattr(self, BRENVO_NAME("sub"), mapping_get(source(), BRENVO_NAME("sub")));
}

// Sets the identity fields from the nested authn mapping when it is truthy, else from the claims
// themselves; every other field is read from the top-level claims.
py::object user_init(Call &call) {
    auto args = call.bind<2>();
    py::handle self = args[0];
    py::handle user = args[1];
    PyObject *const authn = BRENVO_NAME("authn");

    // authn is looked up here once for the test, then again by the lambda on each read inside
    // copy_identity.
    if (brenvo::truthy(mapping_get(user, authn))) {
        copy_identity(self, [&] { return mapping_get(user, authn); });
    } else {
        copy_identity(self, [&] { return py::reinterpret_borrow<py::object>(user); });
    }
    py::object account = mapping_get(user, BRENVO_NAME("account"));
    // The account id is the bss entry of the nested account mapping, not a top-level claim.
    setattr(self, BRENVO_NAME("bss_account_id"), mapping_get(account, BRENVO_NAME("bss")));
    setattr(self, BRENVO_NAME("identifier"), mapping_get(user, BRENVO_NAME("identifier")));
    setattr(self, BRENVO_NAME("realm_name"), mapping_get(user, BRENVO_NAME("realmid")));
    // is_service_id is a property on the class, so this assignment passes sub_type to
    // is_service_id_set, which stores a bool rather than the raw claim.
    setattr(self, BRENVO_NAME("is_service_id"), mapping_get(user, BRENVO_NAME("sub_type")));
    setattr(self, BRENVO_NAME("iat"), mapping_get(user, BRENVO_NAME("iat")));
    setattr(self, BRENVO_NAME("exp"), mapping_get(user, BRENVO_NAME("exp")));
    // The plan and crn fields are never taken from the claims; they start as None.
    setattr(self, BRENVO_NAME("plan_name"), Py_None);
    setattr(self, BRENVO_NAME("plan_id"), Py_None);
    setattr(self, BRENVO_NAME("crn"), Py_None);
    return py::none();
}

py::object is_service_id_get(Call &call) {
    auto args = call.bind<1>();
    // Reads the name-mangled private attribute that the setter writes, which __init__ always sets
    // through the property.
    return brenvo::getattr(args[0], BRENVO_NAME("_User__is_service_id"));
}

py::object is_service_id_set(Call &call) {
    auto args = call.bind<2>();
    // SERVICE_ID is read from the module globals on each call, so the import bound in exec_user
    // must already have run.
    py::object service_id = brenvo::global(call, BRENVO_NAME("SERVICE_ID"));
    const bool is_service = brenvo::equal(args[1], service_id);
    setattr(args[0], BRENVO_NAME("_User__is_service_id"), is_service ? Py_True : Py_False);
    return py::none();
}

const FunctionDef init_def{"__init__", "User.__init__", {{{"self"}, {"user"}}}, user_init};
const FunctionDef getter_def{
    "is_service_id", "User.is_service_id", {{{"self"}}}, is_service_id_get};
const FunctionDef setter_def{
    "is_service_id", "User.is_service_id", {{{"self"}, {"sub_type"}}}, is_service_id_set};

int exec_user(PyObject *module) {
    return brenvo::run_module_body(module, [](brenvo::ModuleBody &body) {
        body.bind("SERVICE_ID",
                  body.from_import("brenvo_utils.joblib.utils.constants", "SERVICE_ID"));
        // The is_service_id property pairs getter_def and setter_def, so reads and writes go
        // through the private attribute.
        body.bind("User",
                  body.make_class("User", "\n    Class that holds the user information\n    ",
                                  {{"__init__", body.function(init_def)},
                                   {"is_service_id", body.property(getter_def, setter_def)}}));
    });
}

} // namespace

BRENVO_MODULE(user, "brenvo_utils.common.security.user", exec_user)
