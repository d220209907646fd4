// The module registry: entries made by the modules' static registrations, loading and
// unloading them for the host, and the reference count that holds a module loaded.
#include <map>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/module.h"

namespace {

std::mutex &registry_lock()
{
	static std::mutex lock;
	return lock;
}

// Never destroyed: entries live as long as the program, THIS_MODULE pointers included.
std::map<std::string, struct module *> &registry()
{
	static auto *modules = new std::map<std::string, struct module *>();
	return *modules;
}

// Serialises loads and unloads; held while an init or exit routine runs.
std::mutex &load_lock()
{
	static std::mutex lock;
	return lock;
}

struct module *find_module(const char *name)
{
	std::lock_guard<std::mutex> guard(registry_lock());
	auto it = registry().find(name ? name : "");
	return it == registry().end() ? NULL : it->second;
}

} // namespace

struct module *__module_get_by_name(const char *name)
{
	std::lock_guard<std::mutex> guard(registry_lock());
	struct module *&mod = registry()[name];
	if (!mod) {
		mod = new struct module();
		mod->name = strdup(name);
		atomic_set(&mod->state, MODULE_STATE_UNLOADED);
		atomic_set(&mod->refcnt, 0);
	}
	return mod;
}

int __module_set_init(const char *name, int (*fn)(void))
{
	__module_get_by_name(name)->init = fn;
	return 0;
}

int __module_set_exit(const char *name, void (*fn)(void))
{
	__module_get_by_name(name)->exit = fn;
	return 0;
}

int __module_set_info(const char *name, int what, const char *value)
{
	struct module *mod = __module_get_by_name(name);
	switch (what) {
	case MODULE_INFO_LICENSE:
		mod->license = value;
		break;
	case MODULE_INFO_DESCRIPTION:
		mod->description = value;
		break;
	case MODULE_INFO_VERSION:
		mod->version = value;
		break;
	case MODULE_INFO_AUTHOR:
		mod->author = value;
		break;
	}
	return 0;
}

// A module is live from the start of its init routine until its removal begins, as in the
// kernel: its init may already hand out operation tables that others open.
bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	atomic_inc(&mod->refcnt);
	int state = atomic_read(&mod->state);
	if (state == MODULE_STATE_LIVE || state == MODULE_STATE_COMING)
		return true;
	atomic_dec(&mod->refcnt);
	return false;
}

void __module_get(struct module *mod)
{
	if (mod)
		atomic_inc(&mod->refcnt);
}

void module_put(struct module *mod)
{
	if (mod)
		atomic_dec(&mod->refcnt);
}

int module_refcount(struct module *mod)
{
	return mod ? atomic_read(&mod->refcnt) : 0;
}

int host_load_module(const char *name)
{
	struct module *mod = find_module(name);
	if (!mod || !mod->init)
		return -ENOENT;
	std::lock_guard<std::mutex> guard(load_lock());
	if (atomic_read(&mod->state) != MODULE_STATE_UNLOADED)
		return -EEXIST;
	atomic_set(&mod->state, MODULE_STATE_COMING);
	int ret = mod->init();
	if (ret) {
		atomic_set(&mod->state, MODULE_STATE_UNLOADED);
		return ret;
	}
	atomic_set(&mod->state, MODULE_STATE_LIVE);
	mod->loads++;
	return 0;
}

int host_unload_module(const char *name)
{
	struct module *mod = find_module(name);
	if (!mod)
		return -ENOENT;
	std::lock_guard<std::mutex> guard(load_lock());
	if (atomic_read(&mod->state) != MODULE_STATE_LIVE)
		return -ENOENT;
	if (!mod->exit)
		return -EBUSY; // a module without a removal routine stays
	// Going first, then the count: a try_module_get racing with this either sees the
	// module going or is seen here (both are sequentially consistent atomics).
	atomic_set(&mod->state, MODULE_STATE_GOING);
	if (atomic_read(&mod->refcnt) > 0) {
		atomic_set(&mod->state, MODULE_STATE_LIVE);
		return -EBUSY;
	}
	mod->exit();
	atomic_set(&mod->state, MODULE_STATE_UNLOADED);
	return 0;
}

bool host_module_loaded(const char *name)
{
	struct module *mod = find_module(name);
	return mod && atomic_read(&mod->state) == MODULE_STATE_LIVE;
}

int host_module_refcount(const char *name)
{
	struct module *mod = find_module(name);
	return mod ? module_refcount(mod) : -ENOENT;
}
