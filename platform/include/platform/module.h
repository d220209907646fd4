// Modules: the registry of module load and removal routines declared with module_init and
// module_exit, THIS_MODULE, and the reference count that keeps a module loaded.
#pragma once

#include "platform/atomic.h"
#include "platform/types.h"

enum module_state {
	MODULE_STATE_UNLOADED = 0, // registered, not loaded (or removed again)
	MODULE_STATE_COMING,       // the init routine runs
	MODULE_STATE_LIVE,         // loaded
	MODULE_STATE_GOING,        // the exit routine runs
};

// One module, created on first mention and never freed, so a pointer to it stays valid
// across loads. Its routines and identity come from the module's own static registrations.
struct module {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	const char *license;
	const char *description;
	const char *version;
	const char *author;
	atomic_t state;  // enum module_state
	atomic_t refcnt; // holders: open files of operation tables naming it as owner, ...
	unsigned int loads; // completed loads, for the host's information
};

// The registry entry of the module named name, created when it does not exist yet.
struct module *__module_get_by_name(const char *name);
// Static registrations; the result only gives them a variable to initialise.
int __module_set_init(const char *name, int (*fn)(void));
int __module_set_exit(const char *name, void (*fn)(void));
enum { MODULE_INFO_LICENSE, MODULE_INFO_DESCRIPTION, MODULE_INFO_VERSION, MODULE_INFO_AUTHOR };
int __module_set_info(const char *name, int what, const char *value);

// A module's code is compiled with KBUILD_MODNAME="<name>"; code outside a module has no
// owner (THIS_MODULE is NULL, as for built-in kernel code).
#ifdef KBUILD_MODNAME
#define THIS_MODULE (__module_get_by_name(KBUILD_MODNAME))
#define __MODULE_REG_NAME2(a, b) a##b
#define __MODULE_REG_NAME(a, b) __MODULE_REG_NAME2(a, b)
#define __MODULE_REG(call) \
	static int __attribute__((unused)) __MODULE_REG_NAME(__module_reg_, __COUNTER__) = (call)
#define module_init(fn) __MODULE_REG(__module_set_init(KBUILD_MODNAME, (fn)))
#define module_exit(fn) __MODULE_REG(__module_set_exit(KBUILD_MODNAME, (fn)))
#define MODULE_LICENSE(s) __MODULE_REG(__module_set_info(KBUILD_MODNAME, MODULE_INFO_LICENSE, (s)))
#define MODULE_DESCRIPTION(s) \
	__MODULE_REG(__module_set_info(KBUILD_MODNAME, MODULE_INFO_DESCRIPTION, (s)))
#define MODULE_VERSION(s) __MODULE_REG(__module_set_info(KBUILD_MODNAME, MODULE_INFO_VERSION, (s)))
#define MODULE_AUTHOR(s) __MODULE_REG(__module_set_info(KBUILD_MODNAME, MODULE_INFO_AUTHOR, (s)))
#else
#define THIS_MODULE ((struct module *)0)
#endif

// Takes a reference unless the module is not live (loading, going away or not loaded):
// true when taken. A NULL module is always "taken". Does not sleep.
bool try_module_get(struct module *mod);
void __module_get(struct module *mod); // caller already holds a reference
// Drops a reference. Does not sleep.
void module_put(struct module *mod);
int module_refcount(struct module *mod);
static inline const char *module_name(const struct module *mod) { return mod ? mod->name : "kernel"; }
