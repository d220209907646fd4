// The symbol table: names and addresses of the platform functions that the driver or an
// agent names, for kallsyms_lookup_name and the "%ps" format.
#include "core_internal.h"
#include "platform/host.h"
#include "platform/log.h"

namespace {

struct ksym {
	const char *name;
	const void *addr;
};

// Constant-initialised, so registrations from static initialisers in any order are safe.
const int max_symbols = 256;
ksym symbols[max_symbols];
int nr_symbols;
raw_spinlock_t symbols_lock;

struct register_core_symbols {
	register_core_symbols() { kallsyms_register("printk", (const void *)&printk); }
} core_symbols;

} // namespace

// A name registered again takes the new address.
void kallsyms_register(const char *name, const void *addr)
{
	raw_spin_lock(&symbols_lock);
	for (int i = 0; i < nr_symbols; i++) {
		if (!strcmp(symbols[i].name, name)) {
			symbols[i].addr = addr;
			raw_spin_unlock(&symbols_lock);
			return;
		}
	}
	if (nr_symbols < max_symbols)
		symbols[nr_symbols++] = {name, addr};
	raw_spin_unlock(&symbols_lock);
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned long addr = 0;
	raw_spin_lock(&symbols_lock);
	for (int i = 0; i < nr_symbols; i++)
		if (!strcmp(symbols[i].name, name))
			addr = (unsigned long)symbols[i].addr;
	raw_spin_unlock(&symbols_lock);
	return addr;
}

const char *kallsyms_name_of(const void *addr)
{
	const char *name = NULL;
	if (!addr)
		return NULL;
	raw_spin_lock(&symbols_lock);
	for (int i = 0; i < nr_symbols; i++)
		if (symbols[i].addr == addr)
			name = symbols[i].name;
	raw_spin_unlock(&symbols_lock);
	return name;
}

std::vector<host_symbol> host_symbols(void)
{
	std::vector<ksym> copy;
	copy.reserve(max_symbols); // nothing allocates under the lock
	raw_spin_lock(&symbols_lock);
	for (int i = 0; i < nr_symbols && i < max_symbols; i++)
		copy.push_back(symbols[i]);
	raw_spin_unlock(&symbols_lock);
	std::vector<host_symbol> out;
	for (const ksym &k : copy)
		out.push_back({k.name, (unsigned long)k.addr});
	return out;
}
