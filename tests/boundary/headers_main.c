/* The header checks pass by compiling; running only confirms the link. */
int main(void)
{
    return 0;
}
