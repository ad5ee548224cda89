/* GSSAPI entry points for linking libssh.a into a static program: the static archive refers to
 * them, but no static GSSAPI library exists and zuvak never logs in with GSSAPI. Every call fails
 * with GSS_S_FAILURE. */
#include <stddef.h>

#define GSS_S_FAILURE (13u << 16)

typedef unsigned int OM_uint32;

void *GSS_C_NT_HOSTBASED_SERVICE = NULL;
void *GSS_C_NT_USER_NAME = NULL;

#define STUB(name, ...)                    \
  OM_uint32 name(OM_uint32 *minor, __VA_ARGS__); \
  OM_uint32 name(OM_uint32 *minor, __VA_ARGS__) { \
    if (minor != NULL) *minor = 0;          \
    return GSS_S_FAILURE;                   \
  }

STUB(gss_accept_sec_context, void *a, void *b, void *c, void *d, void *e, void *f, void *g,
     void *h, void *i, void *j, void *k)
STUB(gss_acquire_cred, void *a, OM_uint32 b, void *c, int d, void *e, void *f, void *g)
STUB(gss_add_oid_set_member, void *a, void *b)
STUB(gss_create_empty_oid_set, void *a)
STUB(gss_display_name, void *a, void *b, void *c)
STUB(gss_display_status, OM_uint32 a, int b, void *c, void *d, void *e)
STUB(gss_get_mic, void *a, OM_uint32 b, void *c, void *d)
STUB(gss_import_name, void *a, void *b, void *c)
STUB(gss_indicate_mechs, void *a)
STUB(gss_init_sec_context, void *a, void *b, void *c, void *d, OM_uint32 e, OM_uint32 f, void *g,
     void *h, void *i, void *j, void *k, void *l)
STUB(gss_inquire_cred, void *a, void *b, void *c, void *d, void *e)
STUB(gss_inquire_cred_by_mech, void *a, void *b, void *c, void *d, void *e, void *f)
STUB(gss_release_buffer, void *a)
STUB(gss_release_cred, void *a)
STUB(gss_release_name, void *a)
STUB(gss_release_oid_set, void *a)
STUB(gss_test_oid_set_member, void *a, void *b, void *c)
STUB(gss_verify_mic, void *a, void *b, void *c, void *d)
