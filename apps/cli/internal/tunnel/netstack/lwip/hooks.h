/* The tunnel's hooks into lwIP, named by LWIP_HOOK_FILENAME in lwipopts.h.
 *
 * lwIP includes this file in its sources after its own headers, so the
 * hooks may use lwIP's types. The functions behind the hooks are the stack's
 * own (C linkage, defined in C++), declared here; each hook is a macro that
 * calls one of them. */
#ifndef ZORVAN_LWIP_HOOKS_H
#define ZORVAN_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZORVAN_LWIP_HOOKS_H */
