// Integration work: per-invocation phase counts of sampled pixels, flushed once per run.
#define IW_WORK
bool iw_selected=false;
uint iw_counts[11];
void iw_begin(){
    iw_selected=wp_sampled();
    for(int i=0;i<11;++i)iw_counts[i]=0u;
    if(iw_selected)iw_counts[9]=1u;
}
void iw_flush(){
    if(!iw_selected)return;
    for(int i=0;i<11;++i)wp_add64(uint(IW_BASE)+2u*uint(i),iw_counts[i]);
}
#define IW_COUNT(i) iw_counts[i]+=1u
#define IW_BEGIN() iw_begin()
#define IW_FLUSH() iw_flush()
