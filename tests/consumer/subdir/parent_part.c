/* One of the parent project's own libraries; each copy is compiled with its
 * own name as PARENT_PART. */
int PARENT_PART(void);
int PARENT_PART(void)
{
    return 0;
}
