// The program that owns the precompiled header of the test programs: it only
// gives the header a target to be compiled with, under the test code's flags.
int main()
{
    return 0;
}
