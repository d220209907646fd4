// The kernel log: printk with level prefixes into a ring buffer, and the symbol table
// (kallsyms) behind the "%ps" format. Host programs read the log through host.h.
#pragma once

#include "platform/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define LOGLEVEL_DEFAULT 4 // level of a message without a prefix

// printf-style, plus "%ps"/"%pS" (the symbol name of a pointer, or its hex value when the
// symbol table does not know it). A message without a level prefix is logged at level 4.
// Never sleeps: callable under spin locks and in completion context.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)

// The symbol table: the platform registers the functions that the driver or an agent names
// (printk, blk_mq_make_request, ...). Lookups take no sleeping lock.
void kallsyms_register(const char *name, const void *addr);
unsigned long kallsyms_lookup_name(const char *name); // 0 when unknown
const char *kallsyms_name_of(const void *addr);     // NULL when unknown
