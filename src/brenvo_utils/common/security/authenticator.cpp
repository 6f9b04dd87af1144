// brenvo_utils.common.security.authenticator: bearer-token checks against the public keys of
// the cloud identity service or of a VYX installation, with the key lookups cached per module.
#include <brenvo/native.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

namespace {

using brenvo::Call;
using brenvo::FunctionDef;
using brenvo::getattr;
using brenvo::global;
using brenvo::setattr;

constexpr const char *kInvalidToken = "The IAM token is invalid.";
constexpr const char *kExpiredToken = "The IAM Token expired.";
constexpr const char *kInvalidUrl = "The IAM public keys url is invalid.";
constexpr const char *kInvalidServiceToken = "The service access token is invalid.";
constexpr const char *kKeysFetchFailed = "Failed while getting IAM public keys.";
// The room for keys in each URL's cache of cloud keys by key id, at least.
constexpr Py_ssize_t kKeysPerUrl = 1024;

// cls(**keywords) for the validator classes. What `type.__call__` does reduces, for a plain
// class whose `__new__` is object's and whose `__init__` is a native function, to making the
// bare instance and calling `__init__` with the keywords as they are: skipping the dictionary
// that the generic call builds keeps the per-request cost down. Any other class (a subclass
// with its own `__init__` or `__new__`, another metaclass) takes the generic call.
py::object instantiate(py::handle cls, std::initializer_list<py::handle> values,
                       PyObject *keyword_names) {
    if (PyType_CheckExact(cls.ptr())) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        // Owned at once: making the instance can run a finalizer that replaces `__init__`.
        py::object init = brenvo::type_lookup(type, BRENVO_NAME("__init__"));
        if (type->tp_new == PyBaseObject_Type.tp_new && init &&
            Py_TYPE(init.ptr()) == brenvo::detail::function_type()) {
            py::object no_args = brenvo::steal(PyTuple_New(0));
            py::object self = brenvo::steal(type->tp_new(type, no_args.ptr(), nullptr));
            PyObject *stack[brenvo::max_params + 1];
            stack[0] = self.ptr();
            std::size_t count = 1;
            for (py::handle value : values) {
                stack[count++] = value.ptr();
            }
            const std::size_t positional =
                count - static_cast<std::size_t>(PyTuple_GET_SIZE(keyword_names));
            py::object result =
                brenvo::steal(PyObject_Vectorcall(init.ptr(), stack, positional, keyword_names));
            if (!result.is_none()) {
                PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                             Py_TYPE(result.ptr())->tp_name);
                brenvo::throw_python_error();
            }
            return self;
        }
    }
    return brenvo::call_with_keywords(cls, values, keyword_names);
}

py::object get_item(py::handle container, PyObject *key) {
    return brenvo::steal(PyObject_GetItem(container.ptr(), key));
}

// `with open(path, "r") as stream: text = stream.read()`. Returns a null object when the
// context manager suppressed an error of read(), leaving `text` unbound as Python would.
py::object read_whole_file(Call &call, py::handle path) {
    py::object opener = global(call, BRENVO_NAME("open"));
    py::object manager = brenvo::call(opener, {path, BRENVO_NAME("r")});
    py::object text;
    brenvo::with_statement(manager, [&](py::handle stream) {
        text = brenvo::call_method(stream, BRENVO_NAME("read"));
    });
    return text;
}

// `left != right` for the service credential, in time independent of where they differ.
// Strings are compared as their UTF-8 bytes (surrogates passed through, so equal bytes mean
// equal strings); anything else keeps the `!=` that it defines.
bool credentials_differ(Call &call, py::handle token, py::handle stored) {
    if (!PyUnicode_CheckExact(token.ptr()) || !PyUnicode_CheckExact(stored.ptr())) {
        return brenvo::check(PyObject_RichCompareBool(token.ptr(), stored.ptr(), Py_NE)) != 0;
    }
    py::object token_bytes =
        brenvo::steal(PyUnicode_AsEncodedString(token.ptr(), "utf-8", "surrogatepass"));
    py::object stored_bytes =
        brenvo::steal(PyUnicode_AsEncodedString(stored.ptr(), "utf-8", "surrogatepass"));
    // import hmac (a local import: the module namespace keeps its documented names only)
    py::object hmac =
        brenvo::import_name(BRENVO_NAME("hmac"), call.function()->globals, Py_None, Py_None);
    py::object same =
        brenvo::call(getattr(hmac, BRENVO_NAME("compare_digest")), {token_bytes, stored_bytes});
    return !brenvo::truthy(same);
}

// ---------------------------------------------------------------------------------------------
// Key lookups (wrapped in their caches by the module body)

// The "kid" of the token's header, read as jwt reads it; a header without one is an invalid token.
py::object token_kid(Call &call, py::handle access_token) {
    py::object jwt = global(call, BRENVO_NAME("jwt"));
    py::object jwt_header =
        brenvo::call(getattr(jwt, BRENVO_NAME("get_unverified_header")), {access_token});
    try {
        return get_item(jwt_header, BRENVO_NAME("kid"));
    } catch (py::error_already_set &error) {
        if (brenvo::matches(error, PyExc_Exception)) {
            brenvo::raise_while_handling(error, PyExc_ValueError, kInvalidToken);
        }
        throw;
    }
}

// RestUtil.request_with_retry(verify_ssl=True).get(url).json(), once the answer is known ok.
py::object fetch_cloud_key_array(Call &call, py::handle keys_url) {
    py::object rest_util = global(call, BRENVO_NAME("RestUtil"));
    py::object session =
        brenvo::call_with_keywords(getattr(rest_util, BRENVO_NAME("request_with_retry")), {Py_True},
                                   BRENVO_KEYWORDS("verify_ssl"));
    py::object response = brenvo::call_method(session, BRENVO_NAME("get"), {keys_url});
    if (!brenvo::truthy(getattr(response, BRENVO_NAME("ok")))) {
        brenvo::raise(PyExc_Exception, kKeysFetchFailed);
    }
    return brenvo::call_method(response, BRENVO_NAME("json"));
}

// PyJWK(jwk, algorithm=jwk["alg"]).key for an RSA key object; None, or a null "n" or "e", is an
// invalid token.
py::object public_key_of(Call &call, py::handle signing_key) {
    if (signing_key.is_none() || get_item(signing_key, BRENVO_NAME("n")).is_none() ||
        get_item(signing_key, BRENVO_NAME("e")).is_none()) {
        brenvo::raise(PyExc_ValueError, kInvalidToken);
    }
    py::object jwk_class = global(call, BRENVO_NAME("PyJWK"));
    py::object algorithm = get_item(signing_key, BRENVO_NAME("alg"));
    py::object py_signing_key = brenvo::call_with_keywords(jwk_class, {signing_key, algorithm},
                                                           BRENVO_KEYWORDS("algorithm"));
    return getattr(py_signing_key, BRENVO_NAME("key"));
}

// The key of the first object of the fetched array whose "kid" equals `kid`.
py::object signing_key_for(Call &call, py::handle fetched_keys, py::handle kid) {
    py::object signing_key = brenvo::find_first(fetched_keys, [&](py::handle key) {
        return brenvo::equal(get_item(key, BRENVO_NAME("kid")), kid);
    });
    return public_key_of(call, signing_key);
}

py::object get_cloud_pubkey_impl(Call &call) {
    auto args = call.bind<2>();
    py::object kid = token_kid(call, args[0]);
    py::object fetched_keys = fetch_cloud_key_array(call, args[1]);
    return signing_key_for(call, fetched_keys, kid);
}

py::object get_vyx_pubkey_impl(Call &call) {
    auto args = call.bind<1>();
    py::object rest_util = global(call, BRENVO_NAME("RestUtil"));
    py::object session =
        brenvo::call_with_keywords(getattr(rest_util, BRENVO_NAME("request_with_retry")),
                                   {Py_False}, BRENVO_KEYWORDS("verify_ssl"));
    py::object response = brenvo::call_method(session, BRENVO_NAME("get"), {args[0]});
    if (!brenvo::truthy(getattr(response, BRENVO_NAME("ok")))) {
        brenvo::raise(PyExc_Exception, kKeysFetchFailed);
    }
    py::object content = getattr(response, BRENVO_NAME("content"));
    return brenvo::call_method(content, BRENVO_NAME("decode"), {BRENVO_NAME("utf-8")});
}

// ---------------------------------------------------------------------------------------------
// Cloud keys by key id (used instead of get_cloud_pubkey when CLOUD_KEY_CACHE_BY_KID is true)
//
// cloud_key_cache maps each URL to the keys last fetched from it: a TTLCache of kid -> key whose
// entries last two hours from the fetch that brought them, so a key that the identity service
// drops is used for two hours after it was fetched at most. Each URL has its own, sized for at
// least the usable keys of the array last fetched from it, so neither a large array nor another
// URL's fetch evicts them. A kid missing there costs at most one fetch of the array per URL and
// cloud_key_set_cache's ttl (a minute), whether the fetch succeeds or fails: that cache keeps
// the outcome of the last fetch from each URL (the array, or the error it raised), and while it
// holds it a kid that the array lacks is refused without a fetch, and after a failure every
// token that needs a fetch gets that failure's error. Concurrent misses on one URL share one
// fetch, whose Future cloud_key_set_fetches holds while it runs. All three are guarded by
// cloud_key_cache_lock, which is never held during a fetch.

// The value of one unpadded base64url character, or -1.
int base64url_value(char character) {
    if (character >= 'A' && character <= 'Z') {
        return character - 'A';
    }
    if (character >= 'a' && character <= 'z') {
        return character - 'a' + 26;
    }
    if (character >= '0' && character <= '9') {
        return character - '0' + 52;
    }
    return character == '-' ? 62 : character == '_' ? 63 : -1;
}

// Unpadded base64url text as bytes; false for a character outside the alphabet, a length that no
// encoding has, or stray bits at the end (what jwt also refuses).
bool decode_base64url(const char *text, std::size_t length, std::string &decoded) {
    if (length % 4 == 1) {
        return false;
    }
    decoded.reserve(length / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int pending_bits = 0;
    for (std::size_t index = 0; index < length; ++index) {
        const int value = base64url_value(text[index]);
        if (value < 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        pending_bits += 6;
        if (pending_bits >= 8) {
            pending_bits -= 8;
            decoded.push_back(static_cast<char>((bits >> pending_bits) & 0xFF));
        }
    }
    return (bits & ((1u << pending_bits) - 1)) == 0;
}

// The "kid" of a token whose header reads plainly (an ASCII str whose first segment is unpadded
// base64url of a JSON object with a str "kid"); a null object otherwise, and the caller then
// reads the header as jwt does, with its errors. It only chooses which cached key to try: a token
// whose key is found is still checked whole by jwt.decode, header included.
py::object plain_header_kid(Call &call, py::handle access_token) {
    PyObject *token = access_token.ptr();
    if (!PyUnicode_CheckExact(token) || !PyUnicode_IS_ASCII(token)) {
        return py::object();
    }
    const char *text = static_cast<const char *>(PyUnicode_DATA(token));
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(token));
    const void *dot = std::memchr(text, '.', length);
    std::string header_text;
    if (dot == nullptr ||
        !decode_base64url(text, static_cast<const char *>(dot) - text, header_text)) {
        return py::object();
    }
    py::object header;
    try {
        py::object decoded = brenvo::steal(PyUnicode_DecodeUTF8(
            header_text.data(), static_cast<Py_ssize_t>(header_text.size()), "strict"));
        // import json (a local import, as for hmac)
        py::object json =
            brenvo::import_name(BRENVO_NAME("json"), call.function()->globals, Py_None, Py_None);
        header = brenvo::call_method(json, BRENVO_NAME("loads"), {decoded});
    } catch (py::error_already_set &error) {
        if (brenvo::matches(error, PyExc_Exception)) {
            return py::object();
        }
        throw;
    }
    if (!PyDict_CheckExact(header.ptr())) {
        return py::object();
    }
    py::object kid = brenvo::mapping_get(header, BRENVO_NAME("kid"));
    return PyUnicode_CheckExact(kid.ptr()) ? kid : py::object();
}

// container[key], or a null object where that raises KeyError (an absent or expired entry).
py::object item_or_null(py::handle container, py::handle key) {
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        brenvo::throw_python_error();
    }
    PyErr_Clear();
    return py::object();
}

// with cloud_key_cache_lock: body()
template <typename Body> void with_cloud_key_lock(Call &call, Body &&body) {
    py::object lock = global(call, BRENVO_NAME("cloud_key_cache_lock"));
    brenvo::with_statement(lock, [&](py::handle) { body(); });
}

py::object cached_cloud_key(Call &call, py::handle keys_url, py::handle kid) {
    py::object key;
    with_cloud_key_lock(call, [&] {
        py::object keys = item_or_null(global(call, BRENVO_NAME("cloud_key_cache")), keys_url);
        if (keys) {
            key = item_or_null(keys, kid);
        }
    });
    return key;
}

// (kid, key) for each kid of a fetched array whose object get_cloud_pubkey would turn into a key:
// the first object with that kid, up to the first element that cannot be read for one (past it
// every search fails as get_cloud_pubkey's does, so the iteration stops there). Objects that are
// no usable key are left out; a token that names one gets its error from the array itself.
py::list usable_cloud_keys(Call &call, py::handle fetched_keys) {
    py::list usable;
    py::object seen = brenvo::steal(PySet_New(nullptr));
    try {
        brenvo::for_each(fetched_keys, [&](py::handle element) {
            py::object kid = get_item(element, BRENVO_NAME("kid"));
            if (!PyUnicode_CheckExact(kid.ptr()) ||
                brenvo::check(PySet_Contains(seen.ptr(), kid.ptr()))) {
                return;
            }
            brenvo::check(PySet_Add(seen.ptr(), kid.ptr()));
            try {
                py::object key = public_key_of(call, element);
                usable.append(brenvo::steal(PyTuple_Pack(2, kid.ptr(), key.ptr())));
            } catch (py::error_already_set &error) {
                if (!brenvo::matches(error, PyExc_Exception)) {
                    throw;
                }
            }
        });
    } catch (py::error_already_set &error) {
        if (!brenvo::matches(error, PyExc_Exception)) {
            throw;
        }
    }
    return usable;
}

// Stores the usable keys of an array fetched from the URL in the URL's own TTLCache, made anew
// (holding this array's keys only) where the one it has cannot hold them all: storing them makes
// them the most recent entries, so whatever the cache evicts is older. The array becomes the
// URL's last outcome.
void store_cloud_keys(Call &call, py::handle keys_url, py::handle fetched_keys,
                      const py::list &usable) {
    const Py_ssize_t count = PyList_GET_SIZE(usable.ptr());
    with_cloud_key_lock(call, [&] {
        py::object cache = global(call, BRENVO_NAME("cloud_key_cache"));
        py::object keys = item_or_null(cache, keys_url);
        if (!keys || PyLong_AsSsize_t(getattr(keys, BRENVO_NAME("maxsize")).ptr()) < count) {
            if (PyErr_Occurred()) {
                brenvo::throw_python_error();
            }
            const Py_ssize_t size = count > kKeysPerUrl ? count : kKeysPerUrl;
            py::object size_object = brenvo::steal(PyLong_FromSsize_t(size));
            keys = brenvo::call_with_keywords(global(call, BRENVO_NAME("TTLCache")),
                                              {size_object, getattr(cache, BRENVO_NAME("ttl")),
                                               getattr(cache, BRENVO_NAME("timer"))},
                                              BRENVO_KEYWORDS("maxsize", "ttl", "timer"));
        }
        // Each pair is an owned tuple, so its items stay alive while it is used.
        brenvo::for_each(usable, [&](py::handle pair) {
            brenvo::check(PyObject_SetItem(keys.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0),
                                           PyTuple_GET_ITEM(pair.ptr(), 1)));
        });
        brenvo::check(PyObject_SetItem(cache.ptr(), keys_url.ptr(), keys.ptr()));
        py::object outcomes = global(call, BRENVO_NAME("cloud_key_set_cache"));
        brenvo::check(PyObject_SetItem(outcomes.ptr(), keys_url.ptr(), fetched_keys.ptr()));
    });
}

// from concurrent.futures import Future (a local import, as for hmac)
py::object future_class(Call &call) {
    py::object fromlist = brenvo::steal(PyTuple_Pack(1, BRENVO_NAME("Future")));
    py::object futures = brenvo::import_name(BRENVO_NAME("concurrent.futures"),
                                             call.function()->globals, Py_None, fromlist);
    return brenvo::import_from(futures, BRENVO_NAME("Future"));
}

// Raises, for this thread alone, an error of the same type and text as `original`, a failed
// fetch's error shared with other threads: a copy with `original` as its cause, so that no
// traceback (and none of the locals its frames hold) is shared between requests. An error that
// cannot be copied becomes an Exception with its text.
[[noreturn]] void raise_own_copy(Call &call, py::handle original) {
    py::object copy;
    try {
        // import copy (a local import, as for hmac)
        py::object copying =
            brenvo::import_name(BRENVO_NAME("copy"), call.function()->globals, Py_None, Py_None);
        copy = brenvo::call_method(copying, BRENVO_NAME("copy"), {original});
    } catch (py::error_already_set &error) {
        if (!brenvo::matches(error, PyExc_Exception)) {
            throw;
        }
    }
    if (!copy || Py_TYPE(copy.ptr()) != Py_TYPE(original.ptr())) {
        copy = brenvo::call(PyExc_Exception, {brenvo::steal(PyObject_Str(original.ptr()))});
    }
    brenvo::check(PyException_SetTraceback(copy.ptr(), Py_None));
    PyException_SetCause(copy.ptr(), Py_NewRef(original.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(copy.ptr())), copy.ptr());
    brenvo::throw_python_error();
}

// Runs one step of the fetching thread's way out. Every thread waiting on the fetch depends on
// these steps, so one that raises (a signal handler's KeyboardInterrupt while it waits for a
// lock, say) runs again, three times at most; the first error is kept for the fetching thread
// to raise once every step has run.
template <typename Step>
void run_surely(std::optional<py::error_already_set> &interruption, Step &&step) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            step();
            return;
        } catch (py::error_already_set &error) {
            if (!interruption) {
                interruption = error;
            }
        }
    }
}

// The fetching thread's way out, on every path: a failure that is an ordinary error is kept as
// the URL's last outcome (where `keep_failure`), the Future is settled if it is still pending
// (with the fetched array or the error) and forgotten if the map still holds it. Returns what
// interrupted these steps, if anything did.
std::optional<py::error_already_set> finish_cloud_key_fetch(Call &call, py::handle keys_url,
                                                            py::handle pending, py::handle fetched,
                                                            py::handle failure, bool keep_failure) {
    std::optional<py::error_already_set> interruption;
    if (keep_failure) {
        run_surely(interruption, [&] {
            with_cloud_key_lock(call, [&] {
                py::object outcomes = global(call, BRENVO_NAME("cloud_key_set_cache"));
                brenvo::check(PyObject_SetItem(outcomes.ptr(), keys_url.ptr(), failure.ptr()));
            });
        });
    }
    run_surely(interruption, [&] {
        if (!brenvo::truthy(brenvo::call_method(pending, BRENVO_NAME("done")))) {
            if (failure) {
                brenvo::call_method(pending, BRENVO_NAME("set_exception"), {failure});
            } else {
                brenvo::call_method(pending, BRENVO_NAME("set_result"), {fetched});
            }
        }
    });
    run_surely(interruption, [&] {
        with_cloud_key_lock(call, [&] {
            py::object fetches = global(call, BRENVO_NAME("cloud_key_set_fetches"));
            py::object current = item_or_null(fetches, keys_url);
            if (current.ptr() == pending.ptr()) {
                brenvo::check(PyObject_DelItem(fetches.ptr(), keys_url.ptr()));
            }
        });
    });
    return interruption;
}

// The exception of a caught error, with the traceback it was caught with.
py::object exception_of(py::error_already_set &error) {
    py::object value = error.value();
    if (error.trace() && PyExceptionInstance_Check(value.ptr())) {
        brenvo::check(PyException_SetTraceback(value.ptr(), error.trace().ptr()));
    }
    return value;
}

// Fetches the array for every thread waiting on `pending`. An ordinary error is kept for the
// refetch interval and reaches each thread, this one included, as its own copy; anything else
// (KeyboardInterrupt, SystemExit) is this thread's own: it is raised here as it is, and the
// waiting threads fetch again.
py::object lead_cloud_key_fetch(Call &call, py::handle keys_url, py::handle pending) {
    py::object fetched;
    std::optional<py::error_already_set> failure;
    try {
        fetched = fetch_cloud_key_array(call, keys_url);
        store_cloud_keys(call, keys_url, fetched, usable_cloud_keys(call, fetched));
    } catch (py::error_already_set &error) {
        failure = error;
    }
    const bool ordinary = failure && brenvo::matches(*failure, PyExc_Exception);
    py::object failed = failure ? exception_of(*failure) : py::object();
    std::optional<py::error_already_set> interruption =
        finish_cloud_key_fetch(call, keys_url, pending, fetched, failed, ordinary);
    if (failure && !ordinary) {
        throw *failure;
    }
    if (interruption) {
        throw *interruption;
    }
    if (failure) {
        raise_own_copy(call, failed);
    }
    return fetched;
}

// The last outcome of a fetch from the URL within the refetch interval (its array, or its error
// raised anew), else the array that a fetch now brings: this thread's own, or the one already
// under way for another thread.
py::object cloud_key_set(Call &call, py::handle keys_url) {
    for (;;) {
        py::object latest;
        py::object pending;
        bool leads = false;
        try {
            with_cloud_key_lock(call, [&] {
                latest = item_or_null(global(call, BRENVO_NAME("cloud_key_set_cache")), keys_url);
                if (latest) {
                    return;
                }
                py::object fetches = global(call, BRENVO_NAME("cloud_key_set_fetches"));
                pending = item_or_null(fetches, keys_url);
                // A settled Future left in the map is never waited on again.
                if (pending && brenvo::truthy(brenvo::call_method(pending, BRENVO_NAME("done")))) {
                    pending = py::object();
                }
                if (!pending) {
                    pending = brenvo::call(future_class(call));
                    brenvo::check(PyObject_SetItem(fetches.ptr(), keys_url.ptr(), pending.ptr()));
                    leads = true;
                }
            });
        } catch (py::error_already_set &error) {
            // Leaving the lock failed after this thread took the fetch on: nobody may wait on it.
            if (leads) {
                finish_cloud_key_fetch(call, keys_url, pending, py::object(), exception_of(error),
                                       false);
            }
            throw;
        }
        if (latest) {
            if (PyExceptionInstance_Check(latest.ptr())) {
                raise_own_copy(call, latest);
            }
            return latest;
        }
        if (leads) {
            return lead_cloud_key_fetch(call, keys_url, pending);
        }
        py::object failure = brenvo::call_method(pending, BRENVO_NAME("exception"));
        if (failure.is_none()) {
            return brenvo::call_method(pending, BRENVO_NAME("result"));
        }
        if (PyObject_IsInstance(failure.ptr(), PyExc_Exception)) {
            raise_own_copy(call, failure);
        }
        // The fetching thread was interrupted before the endpoint answered: fetch again.
    }
}

py::object get_cloud_pubkey_by_kid_impl(Call &call) {
    auto args = call.bind<2>();
    py::handle access_token = args[0];
    py::handle keys_url = args[1];
    py::object kid = plain_header_kid(call, access_token);
    if (kid) {
        py::object key = cached_cloud_key(call, keys_url, kid);
        if (key) {
            return key;
        }
    }
    kid = token_kid(call, access_token);
    // jwt accepts only a str "kid"; anything else cannot be cached and is looked up as is.
    const bool cacheable = PyUnicode_CheckExact(kid.ptr());
    if (cacheable) {
        py::object key = cached_cloud_key(call, keys_url, kid);
        if (key) {
            return key;
        }
    }
    py::object fetched_keys = cloud_key_set(call, keys_url);
    if (cacheable) {
        py::object key = cached_cloud_key(call, keys_url, kid);
        if (key) {
            return key;
        }
    }
    return signing_key_for(call, fetched_keys, kid);
}

// ---------------------------------------------------------------------------------------------
// Authenticator

py::object authenticator_init(Call &call) {
    auto args = call.bind<3>();
    py::handle self = args[0];
    setattr(self, BRENVO_NAME("access_token"), args[1]);
    py::object env = global(call, BRENVO_NAME("Env"));
    setattr(self, BRENVO_NAME("is_vyx"), brenvo::call_method(env, BRENVO_NAME("is_vyx")));
    const bool is_vyx = brenvo::truthy(getattr(self, BRENVO_NAME("is_vyx")));
    env = global(call, BRENVO_NAME("Env"));
    py::object url =
        brenvo::call_method(env, is_vyx ? BRENVO_NAME("get_vyx_iam_public_keys_url")
                                        : BRENVO_NAME("get_cloud_iam_public_keys_url"));
    setattr(self, BRENVO_NAME("iam_public_keys_url"), url);
    setattr(self, BRENVO_NAME("verify_exp"), args[2]);
    return py::none();
}

py::object access_token_get(Call &call) {
    auto args = call.bind<1>();
    return getattr(args[0], BRENVO_NAME("_Authenticator__access_token"));
}

py::object access_token_set(Call &call) {
    auto args = call.bind<2>();
    py::handle bearer_token = args[1];
    if (!brenvo::truthy(bearer_token)) {
        brenvo::raise(PyExc_ValueError, kInvalidToken);
    }
    py::object re = global(call, BRENVO_NAME("re"));
    py::object token = brenvo::call_method(re, BRENVO_NAME("search"),
                                           {BRENVO_NAME("[B|b]earer(.*)"), bearer_token});
    if (token.is_none()) {
        brenvo::raise(PyExc_ValueError, kInvalidToken);
    }
    py::object group = brenvo::call_method(token, BRENVO_NAME("group"), {py::int_(1)});
    setattr(args[0], BRENVO_NAME("_Authenticator__access_token"),
            brenvo::call_method(group, BRENVO_NAME("strip")));
    return py::none();
}

py::object keys_url_get(Call &call) {
    auto args = call.bind<1>();
    return getattr(args[0], BRENVO_NAME("_Authenticator__iam_public_keys_url"));
}

py::object keys_url_set(Call &call) {
    auto args = call.bind<2>();
    if (!brenvo::truthy(args[1])) {
        brenvo::raise(PyExc_ValueError, kInvalidUrl);
    }
    setattr(args[0], BRENVO_NAME("_Authenticator__iam_public_keys_url"), args[1]);
    return py::none();
}

py::object authenticate(Call &call) {
    auto args = call.bind<1>();
    py::handle self = args[0];
    try {
        PyObject *variant = brenvo::truthy(getattr(self, BRENVO_NAME("is_vyx")))
                                ? BRENVO_NAME("VYXTokenAuthenticator")
                                : BRENVO_NAME("CloudTokenAuthenticator");
        py::object variant_class = global(call, variant);
        py::object access_token = getattr(self, BRENVO_NAME("access_token"));
        py::object keys_url = getattr(self, BRENVO_NAME("iam_public_keys_url"));
        py::object verify_exp = getattr(self, BRENVO_NAME("verify_exp"));
        py::object authenticator =
            instantiate(variant_class, {access_token, keys_url, verify_exp},
                        BRENVO_KEYWORDS("access_token", "iam_public_keys_url", "verify_exp"));
        return brenvo::call_method(authenticator, BRENVO_NAME("validate"));
    } catch (py::error_already_set &error) {
        brenvo::HandlingScope scope(error);
        py::object jwt = global(call, BRENVO_NAME("jwt"));
        if (brenvo::except_matches(error, getattr(jwt, BRENVO_NAME("ExpiredSignatureError")))) {
            brenvo::raise_while_handling(error, PyExc_ValueError, kExpiredToken);
        }
        jwt = global(call, BRENVO_NAME("jwt"));
        py::tuple invalid =
            py::make_tuple(getattr(jwt, BRENVO_NAME("InvalidAlgorithmError")),
                           py::handle(PyExc_TypeError), py::handle(PyExc_UnboundLocalError));
        if (brenvo::except_matches(error, invalid)) {
            brenvo::raise_while_handling(error, PyExc_ValueError, kInvalidToken);
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// CloudTokenAuthenticator and VYXTokenAuthenticator share their constructor.

py::object variant_init(Call &call) {
    auto args = call.bind<4>();
    setattr(args[0], BRENVO_NAME("access_token"), args[1]);
    setattr(args[0], BRENVO_NAME("iam_public_keys_url"), args[2]);
    setattr(args[0], BRENVO_NAME("verify_exp"), args[3]);
    return py::none();
}

// jwt.decode(jwt=self.access_token, key=pubkey, algorithms=ALL_ASYMMETRIC_ALGORITHMS,
//            options=options)
py::object decode_token(Call &call, py::handle self, py::handle pubkey, py::handle options) {
    py::object decode = getattr(global(call, BRENVO_NAME("jwt")), BRENVO_NAME("decode"));
    py::object access_token = getattr(self, BRENVO_NAME("access_token"));
    py::object algorithms = global(call, BRENVO_NAME("ALL_ASYMMETRIC_ALGORITHMS"));
    return brenvo::call_with_keywords(decode, {access_token, pubkey, algorithms, options},
                                      BRENVO_KEYWORDS("jwt", "key", "algorithms", "options"));
}

py::object cloud_validate(Call &call) {
    auto args = call.bind<1>();
    py::handle self = args[0];
    const bool by_kid = brenvo::truthy(global(call, BRENVO_NAME("CLOUD_KEY_CACHE_BY_KID")));
    py::object lookup = global(call, by_kid ? BRENVO_NAME("get_cloud_pubkey_by_kid")
                                            : BRENVO_NAME("get_cloud_pubkey"));
    py::object pubkey = brenvo::call(lookup, {getattr(self, BRENVO_NAME("access_token")),
                                              getattr(self, BRENVO_NAME("iam_public_keys_url"))});
    py::dict options;
    brenvo::check(PyDict_SetItem(options.ptr(), BRENVO_NAME("verify_iat"), Py_False));
    brenvo::check(PyDict_SetItem(options.ptr(), BRENVO_NAME("verify_exp"),
                                 getattr(self, BRENVO_NAME("verify_exp")).ptr()));
    return decode_token(call, self, pubkey, options);
}

void put(py::handle dict, PyObject *key, py::handle value) {
    brenvo::check(PyDict_SetItem(dict.ptr(), key, value.ptr()));
}

py::object service_identity(Call &call, py::handle self) {
    py::object path = global(call, BRENVO_NAME("QUOR_SERVICE_CREDENTIALS_PATH"));
    py::object service_creds = read_whole_file(call, path);
    if (!service_creds) {
        PyErr_SetString(PyExc_UnboundLocalError, "cannot access local variable 'service_creds' "
                                                 "where it is not associated with a value");
        brenvo::throw_python_error();
    }
    if (credentials_differ(call, getattr(self, BRENVO_NAME("access_token")), service_creds)) {
        brenvo::raise(PyExc_ValueError, kInvalidServiceToken);
    }
    py::dict fields;
    put(fields, BRENVO_NAME("name"), global(call, BRENVO_NAME("INTERNAL_SERVICE")));
    put(fields, BRENVO_NAME("email"), global(call, BRENVO_NAME("INTERNAL_SERVICE")));
    put(fields, BRENVO_NAME("sub"), global(call, BRENVO_NAME("INTERNAL_SERVICE")));
    put(fields, BRENVO_NAME("sub_type"), global(call, BRENVO_NAME("SERVICE_ID")));
    put(fields, BRENVO_NAME("iam_id"), global(call, BRENVO_NAME("INTERNAL_SERVICE")));
    py::dict account;
    put(account, BRENVO_NAME("bss"), global(call, BRENVO_NAME("INTERNAL_SERVICE")));
    put(fields, BRENVO_NAME("account"), account);
    return std::move(fields);
}

py::object user_identity(Call &call, py::handle self) {
    py::object lookup = global(call, BRENVO_NAME("get_vyx_pubkey"));
    py::object pubkey = brenvo::call(lookup, {getattr(self, BRENVO_NAME("iam_public_keys_url"))});
    py::dict options;
    put(options, BRENVO_NAME("verify_iat"), Py_False);
    put(options, BRENVO_NAME("verify_aud"), Py_False);
    put(options, BRENVO_NAME("verify_exp"), getattr(self, BRENVO_NAME("verify_exp")));
    py::object payload = decode_token(call, self, pubkey, options);

    using brenvo::mapping_get;
    py::dict fields;
    put(fields, BRENVO_NAME("name"), mapping_get(payload, BRENVO_NAME("username")));
    put(fields, BRENVO_NAME("email"), mapping_get(payload, BRENVO_NAME("email")));
    put(fields, BRENVO_NAME("sub"), mapping_get(payload, BRENVO_NAME("sub")));
    put(fields, BRENVO_NAME("iam_id"), mapping_get(payload, BRENVO_NAME("uid")));
    py::dict account;
    put(account, BRENVO_NAME("bss"), mapping_get(payload, BRENVO_NAME("uid")));
    put(fields, BRENVO_NAME("account"), account);
    put(fields, BRENVO_NAME("iat"), mapping_get(payload, BRENVO_NAME("iat")));
    put(fields, BRENVO_NAME("exp"), mapping_get(payload, BRENVO_NAME("exp")));
    return std::move(fields);
}

py::object vyx_validate(Call &call) {
    auto args = call.bind<1>();
    py::handle self = args[0];
    py::dict user_info;
    py::object access_token = getattr(self, BRENVO_NAME("access_token"));
    const bool is_service_token = brenvo::truthy(
        brenvo::call_method(access_token, BRENVO_NAME("startswith"), {BRENVO_NAME("quor-")}));
    py::object fields = is_service_token ? service_identity(call, self) : user_identity(call, self);
    brenvo::check(PyDict_Update(user_info.ptr(), fields.ptr()));
    return std::move(user_info);
}

// ---------------------------------------------------------------------------------------------
// Module body

const FunctionDef cloud_lookup_def{"get_cloud_pubkey",
                                   "get_cloud_pubkey",
                                   {{{"access_token"}, {"iam_public_keys_url"}}},
                                   get_cloud_pubkey_impl};
const FunctionDef cloud_kid_lookup_def{"get_cloud_pubkey_by_kid",
                                       "get_cloud_pubkey_by_kid",
                                       {{{"access_token"}, {"iam_public_keys_url"}}},
                                       get_cloud_pubkey_by_kid_impl};
const FunctionDef vyx_lookup_def{
    "get_vyx_pubkey", "get_vyx_pubkey", {{{"iam_public_keys_url"}}}, get_vyx_pubkey_impl};

const FunctionDef auth_init_def{
    "__init__",
    "Authenticator.__init__",
    {{{"self"}, {"bearer_token"}, {"verify_exp", brenvo::default_true}}},
    authenticator_init,
    {{{"verify_exp", "bool"}}}};
const FunctionDef token_get_def{
    "access_token", "Authenticator.access_token", {{{"self"}}}, access_token_get};
const FunctionDef token_set_def{
    "access_token", "Authenticator.access_token", {{{"self"}, {"bearer_token"}}}, access_token_set};
const FunctionDef url_get_def{
    "iam_public_keys_url", "Authenticator.iam_public_keys_url", {{{"self"}}}, keys_url_get};
const FunctionDef url_set_def{"iam_public_keys_url",
                              "Authenticator.iam_public_keys_url",
                              {{{"self"}, {"iam_public_keys_url"}}},
                              keys_url_set};
const FunctionDef authenticate_def{
    "authenticate", "Authenticator.authenticate", {{{"self"}}}, authenticate};

const FunctionDef cloud_init_def{
    "__init__",
    "CloudTokenAuthenticator.__init__",
    {{{"self"}, {"access_token"}, {"iam_public_keys_url"}, {"verify_exp", brenvo::default_true}}},
    variant_init,
    {{{"verify_exp", "bool"}}}};
const FunctionDef cloud_validate_def{
    "validate", "CloudTokenAuthenticator.validate", {{{"self"}}}, cloud_validate};

const FunctionDef vyx_init_def{
    "__init__",
    "VYXTokenAuthenticator.__init__",
    {{{"self"}, {"access_token"}, {"iam_public_keys_url"}, {"verify_exp", brenvo::default_true}}},
    variant_init,
    {{{"verify_exp", "bool"}}}};
const FunctionDef vyx_validate_def{
    "validate", "VYXTokenAuthenticator.validate", {{{"self"}}}, vyx_validate};

// TTLCache(maxsize=1024, ttl=ttl)
py::object ttl_cache(brenvo::ModuleBody &body, long ttl) {
    return brenvo::call_with_keywords(body.globals()["TTLCache"],
                                      {brenvo::integer(1024), brenvo::integer(ttl)},
                                      BRENVO_KEYWORDS("maxsize", "ttl"));
}

// name = cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=lock)(function)
py::object cached_lookup(brenvo::ModuleBody &body, py::handle lock, const FunctionDef &definition) {
    py::handle globals = body.globals();
    py::object cache = ttl_cache(body, 7200);
    py::object decorator = brenvo::call_with_keywords(globals["cached"], {cache, lock},
                                                      BRENVO_KEYWORDS("cache", "lock"));
    return brenvo::call(decorator, {body.function(definition)});
}

int exec_authenticator(PyObject *module) {
    return brenvo::run_module_body(module, [](brenvo::ModuleBody &body) {
        body.bind("re", body.import("re"));
        body.bind("RLock", body.from_import("threading", "RLock"));
        body.bind("jwt", body.import("jwt"));
        body.bind("PyJWK", body.from_import("jwt.api_jwk", "PyJWK"));
        body.bind("Env", body.from_import("brenvo_utils.joblib.utils.environment", "Environment"));
        body.bind("RestUtil", body.from_import("brenvo_utils.joblib.utils.rest_util", "RestUtil"));
        body.bind("SERVICE_ID",
                  body.from_import("brenvo_utils.joblib.utils.constants", "SERVICE_ID"));
        body.bind("cached", body.from_import("cachetools", "cached"));
        body.bind("TTLCache", body.from_import("cachetools", "TTLCache"));

        py::list algorithms;
        for (const char *name : {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"}) {
            algorithms.append(py::str(name));
        }
        body.bind("ALL_ASYMMETRIC_ALGORITHMS", algorithms);
        body.bind("INTERNAL_SERVICE", py::str("internal-service"));
        body.bind("QUOR_SERVICE_CREDENTIALS_PATH", py::str("/gjx/.tsvmiwq/gcg-myq"));

        body.bind("Authenticator",
                  body.make_class("Authenticator", "Class to authenticate the user token.",
                                  {{"__init__", body.function(auth_init_def)},
                                   {"access_token", body.property(token_get_def, token_set_def)},
                                   {"iam_public_keys_url", body.property(url_get_def, url_set_def)},
                                   {"authenticate", body.function(authenticate_def)}}));
        body.bind("CloudTokenAuthenticator",
                  body.make_class("CloudTokenAuthenticator",
                                  "Class to authenticate the access token in Cloud environment.",
                                  {{"__init__", body.function(cloud_init_def)},
                                   {"validate", body.function(cloud_validate_def)}}));
        body.bind("VYXTokenAuthenticator",
                  body.make_class("VYXTokenAuthenticator",
                                  "Class to authenticate the access token in VYX environment.",
                                  {{"__init__", body.function(vyx_init_def)},
                                   {"validate", body.function(vyx_validate_def)}}));

        py::handle globals = body.globals();
        body.bind("cloud_pubkey_cache_lock", brenvo::call(globals["RLock"]));
        body.bind("get_cloud_pubkey",
                  cached_lookup(body, globals["cloud_pubkey_cache_lock"], cloud_lookup_def));
        body.bind("vyx_pubkey_cache_lock", brenvo::call(globals["RLock"]));
        body.bind("get_vyx_pubkey",
                  cached_lookup(body, globals["vyx_pubkey_cache_lock"], vyx_lookup_def));

        // The cloud keys by key id: the switch, read from the environment once, and what
        // get_cloud_pubkey_by_kid keeps (see there).
        body.bind("CLOUD_KEY_CACHE_BY_KID",
                  brenvo::call_method(globals["Env"], BRENVO_NAME("is_cloud_key_cache_by_kid")));
        body.bind("cloud_key_cache_lock", brenvo::call(globals["RLock"]));
        body.bind("cloud_key_cache", ttl_cache(body, 7200));
        body.bind("cloud_key_set_cache", ttl_cache(body, 60));
        body.bind("cloud_key_set_fetches", py::dict());
        body.bind("get_cloud_pubkey_by_kid", body.function(cloud_kid_lookup_def));
    });
}

} // namespace

BRENVO_MODULE(authenticator, "brenvo_utils.common.security.authenticator", exec_authenticator)
